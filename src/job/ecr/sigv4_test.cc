/*
 * Checks SignV4 against known signatures for fixed credentials, region and time. It also checks
 * that header order, case and spacing do not change the signature while the body does. Each Vector
 * holds a request with its expected SignedHeaders, hex signature and, where given, the last line
 * of the string to sign. On a mismatch, the canonical request and string to sign are printed to
 * show where the two diverge.
 */
#include "job/ecr/sigv4.h"

#include <gtest/gtest.h>

namespace quillbay::job::ecr {
namespace {

// AWS's published Signature Version 4 test suite (credentials, region, service and time of
// every case), and the IAM ListUsers example of AWS's signing documentation.
const SigningCredentials kSuiteCredentials{
    "AKIDEXAMPLE", secret::String("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY")};
const Time kSuiteTime = FromUnixMillis(1440938160000);  // 20150830T123600Z

struct Vector {
  std::string name;
  std::string service;
  SigningRequest request;
  std::string signed_headers;
  std::string signature;
  std::string string_to_sign_hash;  // the last line of the string to sign, where published
};

TEST(SignV4Test, MatchesPublishedVectors) {
  const std::vector<std::pair<std::string, std::string>> vanilla = {
      {"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  // Inserts the extra header ahead of Host and X-Amz-Date, so these cases also depend on SignV4
  // sorting headers by name.
  auto with = [&](std::pair<std::string, std::string> extra) {
    auto headers = vanilla;
    headers.insert(headers.begin(), std::move(extra));
    return headers;
  };
  const std::vector<Vector> vectors = {
      {"get-vanilla",
       "service",
       {"GET", "/", "", vanilla, ""},
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31",
       "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63"},
      {"post-vanilla",
       "service",
       {"POST", "/", "", vanilla, ""},
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b",
       ""},
      {"get-vanilla-query-order-key-case",
       "service",
       {"GET", "/", "Param2=value2&Param1=value1", vanilla, ""},
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500",
       ""},
      {"post-x-www-form-urlencoded",
       "service",
       {"POST", "/", "", with({"Content-Type", "application/x-www-form-urlencoded"}),
        "Param1=value1"},
       "content-type;host;x-amz-date",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a",
       "42a5e5bb34198acb3e84da4f085bb7927f2bc277ca766e6d19c73c2154021281"},
      {"iam-list-users",
       "iam",
       {"GET",
        "/",
        "Action=ListUsers&Version=2010-05-08",
        {{"content-type", "application/x-www-form-urlencoded; charset=utf-8"},
         {"host", "iam.amazonaws.com"},
         {"x-amz-date", "20150830T123600Z"}},
        ""},
       "content-type;host;x-amz-date",
       "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7",
       "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    // Every vector is signed in us-east-1 at kSuiteTime, which matches the X-Amz-Date value in
    // each request's headers.
    const Signature s = SignV4(v.request, kSuiteCredentials, "us-east-1", v.service, kSuiteTime);
    EXPECT_EQ(s.signature, v.signature) << s.canonical_request << "\n---\n" << s.string_to_sign;
    EXPECT_EQ(s.authorization, "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/" +
                                   v.service + "/aws4_request, SignedHeaders=" + v.signed_headers +
                                   ", Signature=" + v.signature);
    // An empty string_to_sign_hash skips this check. Otherwise the text after the last newline,
    // which is the canonical request's hash, is compared.
    if (!v.string_to_sign_hash.empty()) {
      EXPECT_EQ(s.string_to_sign.substr(s.string_to_sign.rfind('\n') + 1), v.string_to_sign_hash);
    }
  }
}

TEST(SignV4Test, CanonicalFormIgnoresHeaderOrderCaseAndSpacing) {
  SigningRequest a{"POST",
                   "/",
                   "",
                   {{"X-Amz-Date", "20150830T123600Z"},
                    {"Host", "example.amazonaws.com"},
                    {"My-Header", "  a   b  "}},
                   "{}"};
  SigningRequest b{
      "POST",
      "/",
      "",
      {{"host", "example.amazonaws.com"}, {"my-header", "a b"}, {"x-amz-date", "20150830T123600Z"}},
      "{}"};
  const Signature sa = SignV4(a, kSuiteCredentials, "us-east-1", "service", kSuiteTime);
  EXPECT_EQ(sa.signature,
            SignV4(b, kSuiteCredentials, "us-east-1", "service", kSuiteTime).signature);
  // The padding and the run of spaces are folded, so "  a   b  " is signed as "a b".
  EXPECT_NE(sa.canonical_request.find("my-header:a b\n"), std::string::npos);
  // The body and the secret count.
  b.body = "{ }";
  EXPECT_NE(sa.signature,
            SignV4(b, kSuiteCredentials, "us-east-1", "service", kSuiteTime).signature);
  // The Authorization value holds only the key id, scope, header list and signature, never any
  // part of the secret.
  EXPECT_EQ(sa.authorization.find("wJalrXUtnFEMI"), std::string::npos);
}

TEST(SignV4Test, AmzDate) {
  EXPECT_EQ(AmzDate(kSuiteTime), "20150830T123600Z");
  // 999 ms later gives the same header, because AmzDate truncates to whole seconds.
  EXPECT_EQ(AmzDate(kSuiteTime + std::chrono::milliseconds(999)), "20150830T123600Z");
}

}  // namespace
}  // namespace quillbay::job::ecr
