/*
 * Dumps a JSON value compactly (invalid UTF-8 replaced), passes it through HTMLSafeJSON and
 * appends a newline; a thrown dump error becomes the error, with empty text.
 */
#include "common/httpclient/json.h"

#include "common/json_escape.h"

namespace quillbay::httpclient {

EncodedJSON EncodeJSON(const nlohmann::json& value) {
  std::string dumped;
  try {
    dumped = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return EncodedJSON{"", Error::New(e.what())};
  }
  EncodedJSON out;
  out.text = HTMLSafeJSON(dumped);
  out.text += '\n';
  return out;
}

}  // namespace quillbay::httpclient
