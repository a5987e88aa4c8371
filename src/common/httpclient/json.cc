#include "common/httpclient/json.h"

namespace quillbay::httpclient {

EncodedJSON EncodeJSON(const nlohmann::json& value) {
  std::string dumped;
  try {
    dumped = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return EncodedJSON{"", Error::New(e.what())};
  }
  // These characters can only occur inside strings, so a plain substitution is exact.
  EncodedJSON out;
  out.text.reserve(dumped.size() + 1);
  for (size_t i = 0; i < dumped.size(); ++i) {
    const char c = dumped[i];
    if (c == '<') {
      out.text += "\\u003c";
    } else if (c == '>') {
      out.text += "\\u003e";
    } else if (c == '&') {
      out.text += "\\u0026";
    } else if (c == '\xe2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xa8' || dumped[i + 2] == '\xa9')) {
      // U+2028 and U+2029 end lines in JavaScript; escape them like the markup characters.
      out.text += dumped[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.text += c;
    }
  }
  out.text += '\n';
  return out;
}

}  // namespace quillbay::httpclient
