// JSON bodies and decoders for the HTTP client (kept apart so that client.h stays light).
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "common/errors.h"
#include "common/httpclient/client.h"

namespace quillbay::httpclient {

// One document followed by a newline; "<", ">" and "&" inside strings are written as
// \u003c, \u003e and \u0026 so that a body never reads as markup. Invalid UTF-8 is replaced.
EncodedJSON EncodeJSON(const nlohmann::json& value);

// Body of any value nlohmann can convert; a conversion failure fails the call's attempts with
// "could not json encode Request: %w".
template <typename T>
requires(!std::is_same_v<std::decay_t<T>, EncodedJSON>) Option Body(const T& value) {
  try {
    return Body(EncodeJSON(nlohmann::json(value)));
  } catch (const std::exception& e) {
    return Body(EncodedJSON{"", Error::New(e.what())});
  }
}

// A decoder that reads one JSON document into *target; failures read
// "failed to unmarshal: %w". target must outlive the call.
template <typename T>
BodyDecoder NewJSONDecoder(T* target) {
  return [target](std::string_view body) -> Error {
    try {
      nlohmann::json::parse(body.begin(), body.end()).get_to(*target);
      return Error();
    } catch (const std::exception& e) {
      return Wrap(Error::New(e.what()), "failed to unmarshal");
    }
  };
}

// SuccessDecoder(NewJSONDecoder(target)).
template <typename T>
Option JSONDecoder(T* target) {
  return SuccessDecoder(NewJSONDecoder(target));
}

}  // namespace quillbay::httpclient
