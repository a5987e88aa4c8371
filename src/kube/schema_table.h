// The generated Kubernetes object schema (schema_generated.cc, made by scripts/gen-kube-schema).
// Internal to the kube module: other code goes through schema.h.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace quillbay::k8s::schema {

// What one value of a member holds.
enum class Kind : uint8_t {
  kString,
  kBytes,  // []byte: a base64 string
  kInt32,
  kInt64,
  kNumber,  // float64
  kBool,
  kDateTime,     // RFC 3339 text
  kIntOrString,  // a string or an int32
  kQuantity,     // a string or a number
  kAny,          // any JSON value
  kObject,       // an object of the type Member::type
};

// How the values are held: one value, an array of them, a map of string to them, or a map of
// string to arrays of them.
enum class Shape : uint8_t { kPlain, kArray, kMap, kMapOfArray };

struct Member {
  std::string_view json_name;
  Shape shape;
  Kind kind;
  int16_t type;  // index into Types() for Kind::kObject, otherwise -1
};

struct Type {
  std::string_view name;     // the model name, e.g. "V1PodTemplateSpec"
  std::string_view go_name;  // the Go struct name, e.g. "PodTemplateSpec"
  uint16_t first_member;     // index into Members()
  uint16_t member_count;
};

// All types, sorted by name; each type's members are sorted by JSON name.
std::span<const Type> Types();
std::span<const Member> Members();

}  // namespace quillbay::k8s::schema
