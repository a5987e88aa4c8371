// AWS Signature Version 4 for requests signed in the Authorization header.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/secret.h"

namespace quillbay::job::ecr {

struct SigningCredentials {
  std::string access_key_id;
  secret::String secret_key;
};

struct SigningRequest {
  std::string method;
  std::string path = "/";  // already URI-encoded, as sent
  std::string query;       // the raw query string without "?", as sent
  // Every header to sign (including host and x-amz-date), in any order and case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // lower-case hex
  std::string authorization;  // the Authorization header's value
};

// Signs request for region and service at time t (which must match its x-amz-date header).
// Nothing in the result contains the secret key.
Signature SignV4(const SigningRequest& request, const SigningCredentials& credentials,
                 std::string_view region, std::string_view service, Time t);

// "20150830T123600Z": the x-amz-date form of t (UTC).
std::string AmzDate(Time t);

// Lower-case hex SHA-256 of data.
std::string HexSHA256(std::string_view data);

}  // namespace quillbay::job::ecr
