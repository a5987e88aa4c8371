// HTML-safe JSON text, as browsers' JSON encoders write it.
#pragma once

#include <string>
#include <string_view>

namespace quillbay {

// The JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026 and the line and
// paragraph separators U+2028 and U+2029 as \u2028 and \u2029, so that a body never reads as
// markup or ends a line in a script. These characters can only occur inside JSON strings, so
// the substitution is exact on any serialised document.
std::string HTMLSafeJSON(std::string_view json);

}  // namespace quillbay
