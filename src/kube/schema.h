// Strict decoding of Kubernetes objects against the generated schema (schema_generated.cc).
//
// Errors are worded as Go's encoding/json words them for a decoder that rejects unknown fields:
//   json: unknown field "imagePullPolice"
//   json: cannot unmarshal string into Go struct field PodSpec.spec.hostNetwork of type bool
//   json: duplicate field "name"
// In the type errors the struct is the innermost Go struct holding the field, followed by the
// JSON names from the decoded value's root, as Go prints them (no array indices or map keys).
// Every such error is a SchemaError whose Path() locates the offending member exactly:
// JSON names joined by ".", array elements as "[3]", map entries as "[\"key\"]" (the key as a
// JSON string), e.g. spec.containers[0].imagePullPolice or metadata.labels["app"].
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace quillbay::k8s {

// A value that does not fit the schema, or a repeated member of a JSON object.
class SchemaError : public ErrorNode {
 public:
  SchemaError(std::string message, std::string path)
      : message_(std::move(message)), path_(std::move(path)) {}
  std::string Message() const override { return message_; }
  // Where the offending member or value is, relative to the decoded value (see above).
  const std::string& Path() const { return path_; }

 private:
  std::string message_;
  std::string path_;
};

// True when type_name is a type of the schema, e.g. "V1PodTemplateSpec", "CoreV1EventList".
bool HasSchemaType(std::string_view type_name);

// Checks value against the schema type type_name (a model name as in HasSchemaType).
// Success when every member is known and holds a value of its JSON type; null is accepted
// everywhere, as Go leaves the field unset. Members are checked in the order of the JSON
// value's keys (nlohmann::json sorts them) and the first mismatch is returned as a SchemaError.
// Not checked: the text of date-times, quantities and base64 data, and enum values.
// An unknown type_name is an error.
Error ValidateStrict(const nlohmann::json& value, std::string_view type_name);

// Where a value sits inside a larger document, for errors that name the whole path.
struct ValuePlace {
  std::string go_struct;  // the Go struct holding the value, e.g. "TaskPodConfig"
  std::string go_fields;  // Go's dotted field names down to the value, e.g. "resourceClasses"
  std::string path;       // the Path() prefix, e.g. resourceClasses["small"]
};

// ValidateStrict for a value that sits at place inside a larger document.
Error ValidateStrict(const nlohmann::json& value, std::string_view type_name,
                     const ValuePlace& place);

// Parses JSON text into out. Rejects a repeated member of any object with the SchemaError
// `json: duplicate field "name"`; syntax errors are returned with nlohmann's text.
Error ParseJsonStrict(std::string_view text, nlohmann::json& out);

}  // namespace quillbay::k8s
