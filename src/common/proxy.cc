#include "common/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quillbay::proxy {
namespace {

constexpr const char* kVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                      "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

// The parts of "scheme://[userinfo@]host[:port][/...]".
struct Authority {
  std::string scheme;  // lower case
  std::string userinfo;
  std::string host;  // without brackets
  bool bracketed = false;
  std::string port;  // digits, or empty
};

// False when url has no "://", no host, or a port that is not a number.
bool Split(std::string_view url, Authority& out) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  out.scheme = Lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    out.userinfo = std::string(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    out.host = std::string(rest.substr(1, close - 1));
    out.bracketed = true;
    rest.remove_prefix(close + 1);
  } else {
    const size_t colon = rest.find(':');
    out.host = std::string(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return false;
    out.port = std::string(rest.substr(1));
    if (out.port.find_first_not_of("0123456789") != std::string::npos) return false;
  }
  return !out.host.empty();
}

// The proxy as libcurl reads it: http:// when it names no scheme, and the default port.
std::string Normalize(std::string_view value) {
  std::string full(value);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  Authority p;
  if (!Split(full, p)) return full;
  if (p.port.empty()) p.port = p.scheme == "https" ? "443" : "1080";
  std::string out = p.scheme + "://";
  if (!p.userinfo.empty()) out += p.userinfo + "@";
  out += p.bracketed ? "[" + p.host + "]" : p.host;
  return out + ":" + p.port;
}

enum class Kind { kName, kIPv4, kIPv6 };

// A name entry: equal to name, or to one of its parent domains.
bool MatchesName(std::string_view name, std::string_view entry) {
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.empty() || entry.size() > name.size()) return false;
  if (entry.size() == name.size()) return EqualFold(entry, name);
  return name[name.size() - entry.size() - 1] == '.' &&
         EqualFold(entry, name.substr(name.size() - entry.size()));
}

// An address entry, "address" or "address/bits", of the host's family. A prefix of 0 bits
// compares the whole address.
bool MatchesAddress(Kind kind, const unsigned char* host, std::string_view entry) {
  unsigned bits = 0;
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::string_view digits = entry.substr(slash + 1);
    if (digits.starts_with('-')) return false;  // an absurd prefix, never a match
    for (char c : digits) {
      if (c < '0' || c > '9' || bits > 1000) break;
      bits = bits * 10 + static_cast<unsigned>(c - '0');
    }
    entry = entry.substr(0, slash);
  }
  const std::string text(entry);
  unsigned char check[sizeof(in6_addr)];
  const int family = kind == Kind::kIPv4 ? AF_INET : AF_INET6;
  if (inet_pton(family, text.c_str(), check) != 1) return false;
  const unsigned width = kind == Kind::kIPv4 ? 32 : 128;
  if (bits > width) return false;
  if (bits == 0) bits = width;
  const unsigned bytes = bits / 8, rest = bits % 8;
  if (std::memcmp(host, check, bytes) != 0) return false;
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return ((host[bytes] ^ check[bytes]) & mask) == 0;
}

}  // namespace

Environment FromProcess() {
  Environment env;
  for (const char* name : kVariables) {
    if (const char* value = std::getenv(name)) env.emplace(name, value);
  }
  return env;
}

bool Bypass(std::string_view host, std::string_view no_proxy) {
  if (host.empty() || no_proxy.empty()) return false;
  if (no_proxy == "*") return true;
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  unsigned char address[sizeof(in6_addr)];
  Kind kind = Kind::kName;
  if (inet_pton(AF_INET, name.c_str(), address) == 1) {
    kind = Kind::kIPv4;
  } else if (inet_pton(AF_INET6, name.c_str(), address) == 1) {
    kind = Kind::kIPv6;
  } else if (name.ends_with('.')) {
    name.pop_back();
  }
  constexpr std::string_view kSeparators = ", \t";
  for (size_t at = 0; at < no_proxy.size();) {
    const size_t start = no_proxy.find_first_not_of(kSeparators, at);
    if (start == std::string_view::npos) break;
    const size_t end = std::min(no_proxy.find_first_of(kSeparators, start), no_proxy.size());
    const std::string_view entry = no_proxy.substr(start, end - start);
    if (kind == Kind::kName ? MatchesName(name, entry) : MatchesAddress(kind, address, entry)) {
      return true;
    }
    at = end;
  }
  return false;
}

std::optional<std::string> ProxyFor(std::string_view url, const Environment& env) {
  Authority target;
  if (!Split(url, target)) return std::nullopt;
  auto get = [&](std::string_view name) -> std::string_view {
    auto it = env.find(name);
    return it == env.end() ? std::string_view() : std::string_view(it->second);
  };
  std::string_view no_proxy = get("no_proxy");
  if (no_proxy.empty()) no_proxy = get("NO_PROXY");
  if (Bypass(target.host, no_proxy)) return std::nullopt;

  std::string_view value;
  if (target.scheme == "https" || target.scheme == "wss") {
    value = get("https_proxy");
    if (value.empty()) value = get("HTTPS_PROXY");
  } else if (target.scheme == "http" || target.scheme == "ws") {
    value = get("http_proxy");
  }
  if (value.empty()) value = get("all_proxy");
  if (value.empty()) value = get("ALL_PROXY");
  if (value.empty()) return std::nullopt;
  return Normalize(value);
}

}  // namespace quillbay::proxy
