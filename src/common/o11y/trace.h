// Trace identity and the trace propagation header.
//
// A trace id is 32 lowercase hexadecimal digits (16 random bytes), a span id 16 (8 random
// bytes). The header carried by outgoing requests and read from incoming ones is the version 1
// form understood by the event service's tools:
//   1;trace_id=<trace id>,parent_id=<span id>,context=<base64 of a JSON object>
// where the JSON object holds the trace-level fields.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/o11y/fields.h"

namespace quillbay::o11y {

inline constexpr std::string_view kTraceHeaderName = "X-Honeycomb-Trace";

std::string NewTraceID();
std::string NewSpanID();

// A parsed header.
struct TraceHeader {
  std::string trace_id;   // empty when the header carried none
  std::string parent_id;  // the caller's span; empty when none
  Fields fields;          // trace-level fields; values are texts, numbers, booleans, absent
                          // (JSON null) or the JSON text of nested objects and arrays
};

std::string MarshalTraceHeader(std::string_view trace_id, std::string_view parent_id,
                               const Fields& trace_fields);

// Reads a version 1 header. Errors: another version, a parent id without a trace id, a context
// that is not standard padded base64 of a JSON object. An optional dataset member is ignored.
Result<TraceHeader> ParseTraceHeader(std::string_view header);

}  // namespace quillbay::o11y
