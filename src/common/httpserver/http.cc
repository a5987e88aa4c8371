/*
 * Provides case-insensitive header lookup and replacement for the request and response records,
 * the write that sets the status only once, and the percent-decoding of paths.
 */
#include "common/httpserver/http.h"

#include <strings.h>

namespace quillbay::httpserver {

std::string Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The length check comes first because strncasecmp over name.size() alone would also match a
    // longer key that merely starts with the name.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::string();
}

void Response::SetHeader(std::string name, std::string value) {
  for (auto& [key, v] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::Write(int code, std::string_view data) {
  // Status 0 means not yet written, so only the first Write sets the code and later calls only
  // append body.
  if (status == 0) status = code;
  body.append(data);
}

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string UnescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Needs two hex digits after the '%': "a%2Fb" becomes "a/b", while "%zz" and a trailing "100%"
    // are copied unchanged.
    if (raw[i] == '%' && i + 2 < raw.size() && Hex(raw[i + 1]) >= 0 && Hex(raw[i + 2]) >= 0) {
      out.push_back(static_cast<char>(Hex(raw[i + 1]) * 16 + Hex(raw[i + 2])));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

}  // namespace quillbay::httpserver
