/*
 * Implements AWS SigV4 signing in the Authorization header. SignV4 builds a canonical request from
 * the method, the path, a normalized query, lower-cased and sorted headers with folded whitespace,
 * and the body's SHA-256. It then hashes that request into a string to sign under a
 * date/region/service scope. The signing key is an HMAC-SHA256 chain over date, region, service
 * and "aws4_request", seeded with "AWS4" plus the secret key. The final HMAC, in hex, goes into
 * the Authorization value. The anonymous helpers handle hex, HMAC, case, whitespace and percent
 * coding on top of OpenSSL's digests.
 */
#include "job/ecr/sigv4.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

namespace quillbay::job::ecr {
namespace {

// Writes two lower-case hex digits per byte, high nibble first, so byte 0x3a becomes "3a".
std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xf];
  }
  return out;
}

// Returns the raw digest bytes (32 for SHA-256), not hex, because each step of the key derivation
// uses the previous raw output as its key.
std::string HMAC256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Trims the value and folds runs of spaces into one, as the canonical form asks.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Valid only for hex digits; Decode checks both digits with isxdigit before calling this.
int HexValue(char c) {
  return std::isdigit(static_cast<unsigned char>(c))
             ? c - '0'
             : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// A '%' that is not followed by two hex digits is copied literally rather than rejected.
std::string Decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every byte outside letters, digits and "-_.~" becomes '%' plus two upper-case hex digits, so a
// space becomes "%20".
std::string Encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Pairs decoded and re-encoded with the unreserved set, sorted by name, then value.
std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  // Decoding and then re-encoding gives each character one spelling, however the caller escaped
  // it. An empty query gives "", empty items between '&'s are skipped, and a name without '=' gets
  // an empty value.
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view item = query.substr(start, end - start);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      const std::string_view name = item.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      pairs.emplace_back(Encode(Decode(name)), Encode(Decode(value)));
    }
    start = end + 1;
  }
  // Sorting the pairs orders them by encoded name, then by value for repeated names. For example,
  // "Param2=value2&Param1=value1" becomes "Param1=value1&Param2=value2".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += name + "=" + value;
  }
  return out;
}

}  // namespace

std::string HexSHA256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return Hex(digest, sizeof digest);
}

// Truncates to whole seconds and formats in UTC, so a sub-second part never changes the header.
std::string AmzDate(Time t) {
  const std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Signature SignV4(const SigningRequest& request, const SigningCredentials& credentials,
                 std::string_view region, std::string_view service, Time t) {
  // Headers by lower-case name; repeated names join their values with ",".
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    // Keying an ordered map by lower-case name yields both the sorted canonical header lines and
    // the SignedHeaders list in a single pass.
    std::string& slot = headers[Lower(name)];
    if (!slot.empty()) slot += ',';
    slot += CanonicalValue(value);
  }
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += name;
  }

  Signature out;
  out.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.path,
                                      CanonicalQuery(request.query), canonical_headers,
                                      signed_headers, HexSHA256(request.body));

  const std::string amz_date = AmzDate(t);
  // The scope's date is the first eight characters (yyyymmdd) of the header form, so the header
  // and the scope always come from the same t.
  const std::string date = amz_date.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  out.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amz_date, scope,
                                   HexSHA256(out.canonical_request));

  // Order matters: each HMAC uses the previous raw result as its key. Date, region, service and
  // the terminal string must therefore be applied in exactly this order.
  std::string key = HMAC256("AWS4" + credentials.secret_key.Value(), date);
  key = HMAC256(key, region);
  key = HMAC256(key, service);
  key = HMAC256(key, "aws4_request");
  const std::string mac = HMAC256(key, out.string_to_sign);
  out.signature = Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  out.authorization =
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                  credentials.access_key_id, scope, signed_headers, out.signature);
  return out;
}

}  // namespace quillbay::job::ecr
