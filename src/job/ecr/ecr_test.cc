/*
 * Tests the ECR credential path. RegionFromImageName and EndpointFor are checked against tables.
 * GetAuthConfigFromAWS is pointed at a local HTTPS TestServer through the endpoint override and
 * signs with a SimulatedClock, so the request the server received can be re-signed with SignV4 and
 * compared. The Authenticator is driven by a simulated clock and a counting fetch function, so its
 * cache hits, misses and expiry can be seen. A RecordingProvider captures spans, so tests can
 * check what was logged without reading secrets.
 */
#include "job/ecr/ecr.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/httpclient/client.h"
#include "common/httpclient/test_server.h"
#include "common/o11y/testing.h"
#include "job/ecr/sigv4.h"

namespace quillbay::job::ecr {
namespace {

using httpclient::testing::Answer;
using httpclient::testing::TestServer;

// Only a host of the form <id>.dkr.ecr.<region>.amazonaws.com or .amazonaws.com.cn that is
// followed by a repository path yields a region. A bare host, another domain, a ".cnx" suffix or
// an empty region segment all give "". When "dkr.ecr" repeats, the expected region is the one
// nearest the domain.
TEST(RegionFromImageNameTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"123456789012.dkr.ecr.eu-west-1.amazonaws.com/app:1.0", "eu-west-1"},
      {"123456789012.dkr.ecr.cn-north-1.amazonaws.com.cn/team/app", "cn-north-1"},
      {"https://123456789012.dkr.ecr.us-east-2.amazonaws.com/app", "us-east-2"},
      {"123456789012.dkr.ecr.eu-west-1.amazonaws.com", ""},  // no repository
      {"123456789012.dkr.ecr.eu-west-1.example.com/app", ""},
      {"registry.example.com:5000/app", ""},
      {"ubuntu:22.04", ""},
      {"a.dkr.ecr.x.dkr.ecr.eu-west-1.amazonaws.com/app", "eu-west-1"},
      {"1.dkr.ecr.eu-west-1.amazonaws.com.cnx/app", ""},
      {"1.dkr.ecr..amazonaws.com/app", ""},
  };
  for (const auto& [image, region] : cases) EXPECT_EQ(RegionFromImageName(image), region) << image;
}

TEST(EndpointForTest, RegionalDefaultAndOverrides) {
  std::map<std::string, std::string> env;
  // Looks up the local map on every call, so entries set later in the test change what EndpointFor
  // sees without rebuilding getenv.
  GetEnv getenv = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(EndpointFor("eu-west-1", getenv), "https://api.ecr.eu-west-1.amazonaws.com");
  EXPECT_EQ(EndpointFor("cn-northwest-1", getenv),
            "https://api.ecr.cn-northwest-1.amazonaws.com.cn");
  env["AWS_ENDPOINT_URL"] = "https://all.internal";
  EXPECT_EQ(EndpointFor("eu-west-1", getenv), "https://all.internal");
  // With both variables set, the ECR-specific override wins over the general AWS_ENDPOINT_URL.
  env["AWS_ENDPOINT_URL_ECR"] = "https://ecr.internal";
  EXPECT_EQ(EndpointFor("eu-west-1", getenv), "https://ecr.internal");
}

class GetAuthConfigFromAWSTest : public ::testing::Test {
 protected:
  // Sends requests to the test server through AWS_ENDPOINT_URL_ECR and trusts its CA file. Signing
  // uses the fixture's simulated clock, so X-Amz-Date and the credential scope are fixed.
  FetchOptions Options() {
    return FetchOptions{.getenv = [this](std::string_view name) -> std::optional<std::string> {
                          if (name == "AWS_ENDPOINT_URL_ECR") return server_.BaseURL();
                          return std::nullopt;
                        },
                        .ca_file = server_.CAFile(),
                        .clock = &clock_};
  }
  // Scripts the answer for path "/", which the request checks below show is the only path the
  // client posts to.
  void Answer(int status, std::string body) { server_.Script("/", {{status, std::move(body)}}); }

  TestServer server_;
  // A fixed instant makes the X-Amz-Date header and the signature's date scope predictable across
  // runs.
  SimulatedClock clock_{FromUnixMillis(1700000000000)};
  std::shared_ptr<o11y::testing::RecordingProvider> provider_ =
      std::make_shared<o11y::testing::RecordingProvider>();
  Context ctx_ = o11y::WithProvider(Context::Background(), provider_);
  // The session token is non-empty, so x-amz-security-token is sent and appears in the
  // SignedHeaders list.
  const AWSAuthConfig config_{"AKIDTEST", secret::String("the-secret-key"),
                              secret::String("the-session-token"), "us-west-2"};
};

TEST_F(GetAuthConfigFromAWSTest, SignsTheRequestAndDecodesTheToken) {
  // "AWS:pa:ss": the password keeps everything after the first colon.
  Answer(
      200,
      R"({"authorizationData":[{"authorizationToken":"QVdTOnBhOnNz",)"
      R"("expiresAt":1700043200.0,"proxyEndpoint":"https://1.dkr.ecr.us-west-2.amazonaws.com"}]})");
  Result<AuthConfig> got = GetAuthConfigFromAWS(ctx_, config_, Options());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->username, "AWS");
  EXPECT_EQ(got->password.Value(), "pa:ss");
  EXPECT_EQ(got->server_address, "https://1.dkr.ecr.us-west-2.amazonaws.com");
  // Decoding the token fills only username and password, with the server address taken from
  // proxyEndpoint; auth and email stay empty.
  EXPECT_TRUE(got->auth.empty());
  EXPECT_TRUE(got->email.empty());

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/");
  EXPECT_EQ(r.body, "{}");
  // The JSON 1.1 target header selects the GetAuthorizationToken action, and the "{}" body carries
  // no registry ids.
  EXPECT_EQ(r.Header("X-Amz-Target"), "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken");
  EXPECT_EQ(r.Header("Content-Type"), "application/x-amz-json-1.1");
  EXPECT_EQ(r.Header("X-Amz-Date"), "20231114T221320Z");
  EXPECT_EQ(r.Header("X-Amz-Security-Token"), "the-session-token");
  // Signed headers appear sorted by lower-case name, and the credential scope is key id, date,
  // region and service "ecr".
  const std::string prefix =
      "AWS4-HMAC-SHA256 Credential=AKIDTEST/20231114/us-west-2/ecr/aws4_request, "
      "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;x-amz-target, Signature=";
  const std::string authorization = r.Header("Authorization");
  ASSERT_EQ(authorization.substr(0, prefix.size()), prefix);

  // What went on the wire is what was signed (the Host header above all).
  SigningRequest wire{"POST", "/", "", {}, r.body};
  // Rebuilds the signing input from what the server actually received. If the client signed a
  // different Host or body than it sent, the signature recomputed here would not match.
  for (const char* name :
       {"Content-Type", "Host", "X-Amz-Date", "X-Amz-Security-Token", "X-Amz-Target"}) {
    wire.headers.emplace_back(name, r.Header(name));
  }
  // Host must be the override's host and port with the scheme removed, not the regional AWS
  // endpoint.
  EXPECT_EQ(wire.headers[1].second, server_.BaseURL().substr(std::string("https://").size()));
  EXPECT_EQ(authorization,
            SignV4(wire, {"AKIDTEST", config_.secret_key}, "us-west-2", "ecr", clock_.Now())
                .authorization);
  // No header, Authorization included, may carry the secret key itself; only the signature derived
  // from it travels.
  for (const auto& [name, value] : r.headers) {
    EXPECT_EQ(value.find("the-secret-key"), std::string::npos) << name;
  }
}

TEST_F(GetAuthConfigFromAWSTest, WithoutSessionTokenNoTokenHeader) {
  Answer(200, R"({"authorizationData":[{"authorizationToken":"QVdTOnB3","proxyEndpoint":"p"}]})");
  AWSAuthConfig config = config_;
  config.token = secret::String();
  ASSERT_TRUE(GetAuthConfigFromAWS(ctx_, config, Options()).ok());
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The test server reports a header that was never sent as "<absent>". Without a token, the
  // header is neither sent nor listed in SignedHeaders.
  EXPECT_EQ(requests[0].Header("X-Amz-Security-Token"), "<absent>");
  EXPECT_NE(requests[0]
                .Header("Authorization")
                .find("SignedHeaders=content-type;host;x-amz-date;x-amz-target,"),
            std::string::npos);
}

TEST_F(GetAuthConfigFromAWSTest, MissingProxyEndpointOnlyLogs) {
  Answer(200, R"({"authorizationData":[{"authorizationToken":"QVdTOnB3"}]})");
  Result<AuthConfig> got = GetAuthConfigFromAWS(ctx_, config_, Options());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->username, "AWS");
  EXPECT_EQ(got->server_address, "");
  // A missing proxyEndpoint is not an error. The result has an empty server address, and exactly
  // one "ecr: decode auth data" span records it.
  EXPECT_EQ(provider_->SpansNamed("ecr: decode auth data").size(), 1u);
}

TEST_F(GetAuthConfigFromAWSTest, BadAnswersFailWithoutRevealingSecrets) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // "c2EyvwF3IDZjr5B5f2Sg" is "secret-password", without a colon.
  const std::vector<Case> cases = {
      {200,
       R"({"authorizationData":[{"authorizationToken":"QVdTOnB3","proxyEndpoint":"a"},)"
       R"({"authorizationToken":"QVdTOnB3","proxyEndpoint":"b"}]})",
       "unexpected authorization data"},
      {200, R"({"authorizationData":[]})", "unexpected authorization data"},
      {200, R"({"authorizationData":[{"authorizationToken":"not base64!","proxyEndpoint":"a"}]})",
       "ecr authorization token is not base64"},
      {200, R"({"authorizationData":[{"authorizationToken":"c2VjcmV0LXBhc3N3b3Jk"}]})",
       "unexpected auth format, no \":\""},
      {200, R"({"authorizationData":[{"authorizationToken":42}]})",
       "ecr: decode answer: unexpected authorization data types"},
      {400, R"({"__type":"UnrecognizedClientException","message":"bad token"})",
       "the response from POST GetAuthorizationToken was 400 (Bad Request) (1 attempts)"},
  };
  // Each case is scripted just before its call. The 400 case surfaces as the HTTP client's error
  // after one attempt; its message names the action, not the answer's body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer(c.status, c.body);
    Result<AuthConfig> got = GetAuthConfigFromAWS(ctx_, config_, Options());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.error);
  }
  // Only the two cases with the wrong number of entries record an "ecr: get auth config" span.
  // That span carries the entry count, 2 and then 0, rather than any token.
  auto logged = provider_->SpansNamed("ecr: get auth config");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].Text("app.auth_size"), "2");
  EXPECT_EQ(logged[1].Text("app.auth_size"), "0");
}

// The fetch counts its calls and tags each password with the count, so every cache miss shows up
// as a new "pw-N". Region "fail" makes it return an error instead.
TEST(AuthenticatorTest, CachesPerKeyForThirtyMinutes) {
  SimulatedClock clock;
  std::atomic<int> calls = 0;
  auto authenticator = NewAuthenticator(
      {.clock = &clock, .fetch = [&](const Context&, const AWSAuthConfig& c) -> Result<AuthConfig> {
         ++calls;
         if (c.region == "fail") return Error::New("access denied");
         AuthConfig out;
         out.username = "AWS";
         out.password = secret::String("pw-" + std::to_string(calls.load()));
         out.server_address = c.region;
         return out;
       }});
  const Context ctx = Context::Background();
  const AWSAuthConfig key{"AKID", secret::String("secret"), secret::String(), "eu-west-1"};

  auto password = [&](const AWSAuthConfig& k) {
    Result<AuthConfig> got = authenticator->Authenticate(ctx, k);
    return got.ok() ? got->password.Value() : "error: " + got.error().Message();
  };
  EXPECT_EQ(password(key), "pw-1");
  clock.Advance(std::chrono::minutes(20));
  EXPECT_EQ(password(key), "pw-1");  // served from the cache; the read does not extend it
  EXPECT_EQ(calls.load(), 1);

  // Each of the four fields is part of the key.
  AWSAuthConfig other = key;
  other.access_key_id = "AKID2";
  EXPECT_EQ(password(other), "pw-2");
  other = key;
  other.secret_key = secret::String("secret2");
  EXPECT_EQ(password(other), "pw-3");
  other = key;
  other.token = secret::String("token");
  EXPECT_EQ(password(other), "pw-4");
  other = key;
  other.region = "us-east-1";
  EXPECT_EQ(password(other), "pw-5");

  clock.Advance(std::chrono::minutes(11));  // 31 minutes after the first fetch
  // Thirty-one minutes have passed, so the first entry has expired. This read is the sixth fetch,
  // and its result is cached again for the next read.
  EXPECT_EQ(password(key), "pw-6");
  EXPECT_EQ(password(key), "pw-6");

  // Failures are not cached; missing keys never reach AWS.
  other = key;
  other.region = "fail";
  EXPECT_EQ(password(other), "error: access denied");
  EXPECT_EQ(password(other), "error: access denied");
  // Eight fetches in all: five distinct keys, one refetch after expiry, and two failures that were
  // not cached.
  EXPECT_EQ(calls.load(), 8);
  // An empty key id or an empty secret key is rejected by Validate before any fetch, whatever the
  // region or token.
  for (AWSAuthConfig missing : {AWSAuthConfig{"", secret::String("s"), {}, "r"},
                                AWSAuthConfig{"AKID", secret::String(), {}, "r"}}) {
    Result<AuthConfig> got = authenticator->Authenticate(ctx, missing);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(Is(got.error(), ErrAWSCredentialsNotFound()));
    EXPECT_EQ(got.error().Message(), "aws credentials not found");
  }
  EXPECT_EQ(calls.load(), 8);

  // Both calls return an empty Error, which converts to false. A second Stop after the loop has
  // been joined still succeeds.
  EXPECT_FALSE(authenticator->Stop(ctx));
  EXPECT_FALSE(authenticator->Stop(ctx));
}

// With no fetch set, the authenticator uses GetAuthConfigFromAWS. The general AWS_ENDPOINT_URL
// override sends it to the test server. The second Authenticate is served from the cache, so only
// one request arrives.
TEST(AuthenticatorTest, DefaultFetchGoesToTheEndpoint) {
  TestServer server;
  server.Script(
      "/",
      {{200, R"({"authorizationData":[{"authorizationToken":"QVdTOnB3","proxyEndpoint":"p"}]})"}});
  auto authenticator = NewAuthenticator(
      {.fetch_options = {.getenv = [&](std::string_view name) -> std::optional<std::string> {
                           if (name == "AWS_ENDPOINT_URL") return server.BaseURL();
                           return std::nullopt;
                         },
                         .ca_file = server.CAFile()}});
  const AWSAuthConfig key{"AKID", secret::String("secret"), secret::String(), "eu-west-1"};
  for (int i = 0; i < 2; ++i) {
    Result<AuthConfig> got = authenticator->Authenticate(Context::Background(), key);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->password.Value(), "pw");
  }
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(authenticator->Stop(Context::Background()));
}

}  // namespace
}  // namespace quillbay::job::ecr
