// Escaped text forms shared by the JSON line writer, the trace header and fatal messages.
//
// JSON is written by hand here rather than through a JSON library: these functions run for
// every event written, and they must match what other tools expect of our log lines (Go's
// encoding/json conventions, which most log shippers already parse).
#pragma once

#include <string>
#include <string_view>

#include "common/o11y/fields.h"
#include "common/o11y/o11y.h"

namespace quillbay::o11y {

// Appends text as a JSON string: '"', '\' and control characters escaped (\b \f \n \r \t, the
// others as \u00XX), '<', '>' and '&' as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028
// and \u2029, and every byte that is not part of valid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

// Appends v as a JSON value: texts as strings, integers, floating numbers in their shortest
// form (exponent below 1e-6 and from 1e21; NaN and infinities, which JSON lacks, as null),
// booleans, durations as integer nanoseconds, absent as null.
void AppendJsonValue(std::string& out, const Value& v);

// Appends the fields as one JSON object, members in key order.
void AppendJsonObject(std::string& out, const Fields& fields);

// The text in double quotes with backslash escapes (the "%q" form): \" \\ \a \b \f \n \r \t \v,
// other control bytes and bytes of invalid UTF-8 as \xNN.
std::string Quote(std::string_view text);

// The length of the valid UTF-8 sequence starting at text[i] (1 to 4), or 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
size_t Utf8SequenceLength(std::string_view text, size_t i);

}  // namespace quillbay::o11y
