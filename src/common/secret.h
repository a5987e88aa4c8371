// The type of every token, password and key.
//
// Every printable form of a secret::String (ToString, fmt, streams, JSON) is
// "REDACTED". Only code that transmits the credential (an HTTP header, a Kubernetes secret, a
// child's standard input) calls Value(). Reading a secret from JSON, YAML, a flag or the
// environment takes the plain text like any other string.
#pragma once

#include <fmt/format.h>

#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace quillbay::secret {

inline constexpr std::string_view kRedacted = "REDACTED";

class String {
 public:
  String() = default;
  explicit String(std::string value) : value_(std::move(value)) {}

  // The clear text. Call only where the secret is transmitted.
  const std::string& Value() const { return value_; }
  bool empty() const { return value_.empty(); }

  // The text form: always "REDACTED".
  std::string ToString() const { return std::string(kRedacted); }

  friend bool operator==(const String& a, const String& b) { return a.value_ == b.value_; }

 private:
  std::string value_;
};

std::ostream& operator<<(std::ostream& os, const String& s);

// nlohmann::json mapping: writes "REDACTED", reads the plain text of a JSON string.
void to_json(nlohmann::json& j, const String& s);
void from_json(const nlohmann::json& j, String& s);

}  // namespace quillbay::secret

template <>
struct fmt::formatter<quillbay::secret::String> : fmt::formatter<std::string_view> {
  auto format(const quillbay::secret::String&, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillbay::secret::kRedacted, ctx);
  }
};
