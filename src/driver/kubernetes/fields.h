// Tolerant readers of Kubernetes objects held as JSON: a missing member or one of another type
// reads as absent, so an unexpected answer never throws.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quillbay::driver::kubernetes {

// obj[key], or null when obj is not an object or has no such member.
inline const nlohmann::json& Member(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it != obj.end() ? *it : kNull;
}

// obj[key] when it is a string, else "".
inline std::string Text(const nlohmann::json& obj, const char* key) {
  const nlohmann::json& v = Member(obj, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace quillbay::driver::kubernetes
