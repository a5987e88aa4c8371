/*
 * Obtains registry credentials for ECR images by calling GetAuthorizationToken with a SigV4-signed
 * request, and caches them. Authenticator::Authenticate validates the key pair and answers from a
 * cache keyed by the whole AWSAuthConfig. Otherwise it calls its fetch function, which by default
 * is GetAuthConfigFromAWS bound to options holding one shared transport. That function picks the
 * endpoint through EndpointFor, signs and sends an empty JSON body, and requires exactly one
 * authorizationData entry. DecodeAuthData then splits that entry's base64 token into username and
 * password.
 */
#include "job/ecr/ecr.h"

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/httpclient/client.h"
#include "common/o11y/o11y.h"
#include "job/ecr/sigv4.h"

namespace quillbay::job::ecr {
namespace {

constexpr auto kCacheTTL = std::chrono::minutes(30);
constexpr auto kCacheCleanupInterval = std::chrono::minutes(1);
constexpr char kTarget[] = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken";

const Error& ErrUnexpectedAuthorizationData() {
  static const Error err = Error::New("unexpected authorization data");
  return err;
}

struct AuthData {
  std::optional<std::string> token;
  std::optional<std::string> proxy_endpoint;
};

// A missing token leaves username and password empty. The split is at the first colon, so
// "AWS:a:b" gives user AWS and password a:b.
Result<AuthConfig> DecodeAuthData(const Context& ctx, const AuthData& data) {
  AuthConfig out;
  if (data.token) {
    Result<std::string> decoded = Base64Decode(*data.token);
    if (!decoded) return Error::New("ecr authorization token is not base64");
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) return Error::New("unexpected auth format, no \":\"");
    out.username = decoded->substr(0, colon);
    out.password = secret::String(decoded->substr(colon + 1));
  }
  if (data.proxy_endpoint) {
    out.server_address = *data.proxy_endpoint;
  } else {
    // A missing proxy endpoint is logged but not fatal; server_address is simply left unset.
    o11y::LogError(ctx, "ecr: decode auth data", Error::New("unexpected empty proxy endpoint"));
  }
  return out;
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

const Error& ErrAWSCredentialsNotFound() {
  static const Error err = Error::New("aws credentials not found");
  return err;
}

Error AWSAuthConfig::Validate() const {
  // Token and region are not checked here; a missing region fails later, in GetAuthConfigFromAWS.
  if (access_key_id.empty() || secret_key.empty()) return ErrAWSCredentialsNotFound();
  return Error();
}

size_t AWSAuthConfigHash::operator()(const AWSAuthConfig& c) const {
  std::hash<std::string> h;
  size_t seed = h(c.access_key_id);
  // Folds each field's hash into the seed in a fixed order, so configs with equal fields hash
  // alike.
  for (const std::string* s : {&c.secret_key.Value(), &c.token.Value(), &c.region}) {
    seed ^= h(*s) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

std::string RegionFromImageName(std::string_view image) {
  // By hand rather than with std::regex, whose recursion a long image name could exhaust:
  // "<account>.dkr.ecr.<region>.amazonaws.com[.cn]/...", anywhere in the name.
  constexpr std::string_view kMarker = ".dkr.ecr.";
  constexpr std::string_view kDomain = ".amazonaws.com";
  // Every occurrence is tried, so a candidate that fails a check does not stop a later match.
  for (size_t at = image.find(kMarker); at != std::string_view::npos;
       at = image.find(kMarker, at + 1)) {
    const std::string_view rest = image.substr(at + kMarker.size());
    const size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos) continue;
    std::string_view tail = rest.substr(dot);
    if (tail.substr(0, kDomain.size()) != kDomain) continue;
    tail.remove_prefix(kDomain.size());
    if (tail.substr(0, 4) == ".cn/") tail.remove_prefix(3);
    // Example: 123.dkr.ecr.us-east-1.amazonaws.com/app gives rest us-east-1.amazonaws.com/app and
    // dot 9. After the domain the tail is /app, so the result is us-east-1; with .com.cn/app, the
    // .cn is dropped first.
    if (tail.substr(0, 1) == "/") return std::string(rest.substr(0, dot));
  }
  return "";
}

std::string EndpointFor(std::string_view region, const GetEnv& getenv) {
  // The override variables are read through getenv when given, otherwise from the process
  // environment. An empty value counts as unset.
  const GetEnv& get = getenv ? getenv : GetEnv(ProcessEnv);
  for (const char* name : {"AWS_ENDPOINT_URL_ECR", "AWS_ENDPOINT_URL"}) {
    if (std::optional<std::string> v = get(name); v && !v->empty()) return *v;
  }
  const bool china = region.substr(0, 3) == "cn-";
  return fmt::format("https://api.ecr.{}.amazonaws.com{}", region, china ? ".cn" : "");
}

Result<AuthConfig> GetAuthConfigFromAWS(const Context& ctx, const AWSAuthConfig& config,
                                        const FetchOptions& options) {
  if (config.region.empty()) return Error::New("aws region is missing");
  const std::string endpoint = EndpointFor(config.region, options.getenv);

  // Split "scheme://host[:port][/prefix]": the host is signed and the path is the prefix + "/".
  const size_t scheme_end = endpoint.find("://");
  if (scheme_end == std::string::npos) return Errorf("invalid ecr endpoint {:?}", endpoint);
  const size_t path_start = endpoint.find('/', scheme_end + 3);
  const std::string origin = endpoint.substr(0, path_start);
  const std::string host = origin.substr(scheme_end + 3);
  std::string prefix = path_start == std::string::npos ? "" : endpoint.substr(path_start);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (host.empty()) return Errorf("invalid ecr endpoint {:?}", endpoint);

  Clock& clock = options.clock != nullptr ? *options.clock : Clock::Real();
  // One time stamp feeds both the X-Amz-Date header and the signature, so the two agree.
  const Time now = clock.Now();
  const std::string body = "{}";
  SigningRequest signing;
  signing.method = "POST";
  signing.path = prefix + "/";
  signing.body = body;
  signing.headers = {{"Host", host},
                     {"X-Amz-Date", AmzDate(now)},
                     {"X-Amz-Target", kTarget},
                     {"Content-Type", "application/x-amz-json-1.1"}};
  // Added before signing, so the session token is among the signed headers.
  if (!config.token.empty())
    signing.headers.emplace_back("X-Amz-Security-Token", config.token.Value());
  const Signature sig =
      SignV4(signing, {config.access_key_id, config.secret_key}, config.region, "ecr", now);

  httpclient::Request request = httpclient::NewRequest("POST", "GetAuthorizationToken");
  request.url = "/";
  request.raw_body = body;
  request.propagation = false;  // only signed headers and what curl needs
  // The sent headers are copied from the signing request, so host, date, target and token match
  // what the signature covers.
  for (const auto& [name, value] : signing.headers) request.headers[name] = value;
  request.headers["Authorization"] = sig.authorization;

  nlohmann::json answer;
  request.decoders[-1] = [&answer](std::string_view text) {
    // Parsing without exceptions lets invalid JSON come back as a decoder error instead of a
    // throw.
    answer = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (answer.is_discarded()) return Error::New("ecr: decode answer: invalid JSON");
    return Error();
  };

  httpclient::Config client_config;
  client_config.name = "ecr";
  client_config.base_url = origin + prefix;
  client_config.transport = options.transport;
  client_config.ca_file = options.ca_file;
  client_config.back_off_max_elapsed_time = std::chrono::seconds(30);
  client_config.no_rate_limit_backoff = true;  // a fresh client per call keeps no state anyway
  httpclient::Client client(std::move(client_config));
  // The client's error is returned as it is, and nothing is cached in that case.
  if (Error err = client.Call(ctx, request)) return err;

  std::vector<AuthData> entries;
  try {
    if (answer.contains("authorizationData")) {
      // A non-string token or endpoint throws from get<std::string>, which the catch below
      // handles.
      for (const auto& item : answer.at("authorizationData")) {
        AuthData data;
        if (item.contains("authorizationToken") && !item["authorizationToken"].is_null()) {
          data.token = item["authorizationToken"].get<std::string>();
        }
        if (item.contains("proxyEndpoint") && !item["proxyEndpoint"].is_null()) {
          data.proxy_endpoint = item["proxyEndpoint"].get<std::string>();
        }
        entries.push_back(std::move(data));
      }
    }
  } catch (const nlohmann::json::exception&) {
    // The library's text may quote the token, so it is not passed on.
    return Error::New("ecr: decode answer: unexpected authorization data types");
  }
  // Zero entries and several entries both fail; only a single entry is decoded.
  if (entries.size() != 1) {
    o11y::LogError(ctx, "ecr: get auth config", ErrUnexpectedAuthorizationData(),
                   {o11y::Field("auth_size", static_cast<int64_t>(entries.size()))});
    return ErrUnexpectedAuthorizationData();
  }
  return DecodeAuthData(ctx, entries.front());
}

Authenticator::Authenticator(AuthenticatorOptions options)
    : cache_(kCacheTTL, kCacheCleanupInterval,
             options.clock != nullptr ? *options.clock : Clock::Real()) {
  // A caller-supplied fetch replaces the default entirely, and fetch_options are then ignored.
  if (options.fetch) {
    fetch_ = std::move(options.fetch);
    return;
  }
  FetchOptions fetch_options = std::move(options.fetch_options);
  if (!fetch_options.transport) {
    // One pool for every fetch, so a second region or key reuses the connection.
    fetch_options.transport = httpclient::NewCurlTransport({.ca_file = fetch_options.ca_file});
  }
  // The lambda owns the options, so every call reuses the same transport and CA file.
  fetch_ = [fetch_options = std::move(fetch_options)](const Context& ctx,
                                                      const AWSAuthConfig& config) {
    return GetAuthConfigFromAWS(ctx, config, fetch_options);
  };
}

Result<AuthConfig> Authenticator::Authenticate(const Context& ctx, const AWSAuthConfig& config) {
  if (Error err = config.Validate()) return err;
  if (std::optional<AuthConfig> cached = cache_.Get(config)) return *std::move(cached);
  Result<AuthConfig> fetched = fetch_(ctx, config);
  // Only successes are cached; a failure is fetched again on the next call.
  if (fetched.ok()) cache_.Set(config, *fetched);
  return fetched;
}

Error Authenticator::Stop(const Context&) {
  cache_.Stop();
  return Error();
}

std::unique_ptr<Authenticator> NewAuthenticator(AuthenticatorOptions options) {
  return std::make_unique<Authenticator>(std::move(options));
}

}  // namespace quillbay::job::ecr
