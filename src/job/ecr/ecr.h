// Short-lived registry credentials for Amazon ECR, fetched with a container's AWS keys and
// kept for 30 minutes in a cache shared by every task of the process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"
#include "common/httpclient/transport.h"
#include "common/secret.h"
#include "common/ttlcache.h"
#include "job/job.h"

namespace quillbay::job::ecr {

// The key of the cache: all four fields.
struct AWSAuthConfig {
  std::string access_key_id;
  secret::String secret_key;
  secret::String token;
  std::string region;

  // ErrAWSCredentialsNotFound unless the key id and the secret key are both set.
  Error Validate() const;
  friend bool operator==(const AWSAuthConfig&, const AWSAuthConfig&) = default;
};

struct AWSAuthConfigHash {
  size_t operator()(const AWSAuthConfig& c) const;
};

// "aws credentials not found".
const Error& ErrAWSCredentialsNotFound();

// Reads an environment variable; nothing when unset.
using GetEnv = std::function<std::optional<std::string>(std::string_view name)>;

// How GetAuthConfigFromAWS reaches AWS.
struct FetchOptions {
  // AWS_ENDPOINT_URL_ECR, then AWS_ENDPOINT_URL, replace the regional endpoint. Empty: the
  // process environment.
  GetEnv getenv;
  std::shared_ptr<httpclient::Transport> transport;  // absent: a libcurl transport per call
  std::string ca_file;                               // for that transport; empty: default trust
  Clock* clock = nullptr;                            // the signing time; null: Clock::Real()
};

// Calls GetAuthorizationToken (no registry ids) with the static credentials of config in its
// region and decodes the one authorization-data entry into { Username, Password,
// ServerAddress }. Errors: "aws region is missing", the HTTP client's errors (HTTPError for
// an AWS error answer), "unexpected authorization data" (not exactly one entry), "ecr
// authorization token is not base64", "unexpected auth format, no \":\"", "ecr: decode answer:
// ..." (malformed JSON). Texts never contain keys, tokens or passwords.
Result<AuthConfig> GetAuthConfigFromAWS(const Context& ctx, const AWSAuthConfig& config,
                                        const FetchOptions& options);

// Region of the ECR registry host in an image name ("123.dkr.ecr.eu-west-1.amazonaws.com/x"
// gives "eu-west-1", the China partition's ".amazonaws.com.cn" included), or "".
std::string RegionFromImageName(std::string_view image);

// The AWS endpoint for ECR in region ("https://api.ecr.<region>.amazonaws.com", ".cn" for
// regions "cn-..."), unless getenv names an override.
std::string EndpointFor(std::string_view region, const GetEnv& getenv);

using FetchFn = std::function<Result<AuthConfig>(const Context&, const AWSAuthConfig&)>;

struct AuthenticatorOptions {
  Clock* clock = nullptr;  // the cache's time; null: Clock::Real()
  FetchFn fetch;           // empty: GetAuthConfigFromAWS with fetch_options
  FetchOptions fetch_options;
};

// Shared by every task; safe for concurrent use. No lock is held while AWS is asked, so two
// callers missing the same key may both fetch; the later store wins.
class Authenticator {
 public:
  explicit Authenticator(AuthenticatorOptions options);
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Registry credentials for config: from the cache when fetched less than 30 minutes ago,
  // otherwise from AWS (and then cached; failures are not). ErrAWSCredentialsNotFound when the
  // key id or secret key is empty; otherwise the fetch's errors unchanged.
  Result<AuthConfig> Authenticate(const Context& ctx, const AWSAuthConfig& config);

  // Stops the cache's expiry loop and joins it; returns success. Idempotent.
  Error Stop(const Context& ctx);

 private:
  FetchFn fetch_;
  TTLCache<AWSAuthConfig, AuthConfig, AWSAuthConfigHash> cache_;
};

// An Authenticator whose cache loop is already running.
std::unique_ptr<Authenticator> NewAuthenticator(AuthenticatorOptions options = {});

}  // namespace quillbay::job::ecr
