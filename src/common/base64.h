// Standard Base64 (RFC 4648 alphabet, with padding), the form of bytes in JSON on the wire.
#pragma once

#include <string>
#include <string_view>

#include "common/errors.h"

namespace quillbay {

std::string Base64Encode(std::string_view bytes);
// Strict: the length must be a multiple of four, padding only at the end.
// Errors: "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace quillbay
