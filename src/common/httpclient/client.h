// The resilient HTTP client through which the runner talks to its API.
//
// A caller describes a call as a Request (method, route, JSON body, headers, query, decoders
// per status code) and hands it to Call of a long-lived Client:
//
//   Client client = New({.name = "runner", .base_url = "https://api.example", ...});
//   Claim claim;
//   Error err = client.Call(ctx, NewRequest("POST", "/api/v3/runner/claim",
//                                           Body(req), JSONDecoder(&claim)));
//
// Each attempt is a span "httpclient: <name> <route>" and an "httpclient" timing metric.
// Status >= 500 and transport failures are retried with randomised exponential back-off
// within the client's budget; 300-499 give an HTTPError at once; 204 gives ErrNoContent.
// After a 429 the client refuses every call for 10 seconds. JSON helpers are in json.h.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/httpclient/transport.h"
#include "common/mutex.h"
#include "common/o11y/o11y.h"
#include "common/secret.h"

namespace quillbay::httpclient {

// Reads a response body; an error fails the call (on success statuses).
using BodyDecoder = std::function<Error(std::string_view body)>;
// Receives the headers of a successful response.
using HeaderFn = std::function<void(const Headers&)>;

// The connection tracing hook (metrics.h has the real one). Called once per attempt that got
// an answer or a transport failure after a connection, on the calling thread.
class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual void Record(o11y::Span& span, std::string_view client_name, std::string_view route,
                      const ConnectionTrace& trace) = 0;
};

struct Config {
  std::string name;           // in span names, the "http.client_name" field and tag
  std::string base_url;       // prefix of every URL, joined by plain concatenation
  std::string auth_header;    // header carrying the token verbatim; empty: "Authorization: Bearer"
  secret::String auth_token;  // empty: no credential header
  std::string accept_type;    // "Accept" value; empty: none
  Duration back_off_max_elapsed_time{0};  // retry budget of one call; 0: unlimited
  int max_connections_per_host = 0;       // 0: 10
  std::string user_agent;                 // empty: none
  std::shared_ptr<Transport> transport;   // absent: a libcurl transport of this client's own
  std::shared_ptr<Tracer> tracer;         // absent: no connection tracing
  bool no_rate_limit_backoff = false;     // disables the 10-second refusal after a 429
  std::string ca_file;                    // PEM bundle to trust (tests); empty: default trust
  Clock* clock = nullptr;                 // rate-limit and back-off time; null: Clock::Real()
  std::function<double()> random;         // back-off jitter in [0, 1); empty: private generator
};

// A JSON document already encoded (see json.h), or why encoding failed.
struct EncodedJSON {
  std::string text;
  Error error;
};

struct Request {
  std::string method;
  std::string route;  // logical route: span names, fields, tags and HTTPError
  std::optional<EncodedJSON> body;
  std::optional<std::string> raw_body;  // sent as is, without a Content-Type of our own
  std::map<int, BodyDecoder> decoders;  // by status; -1: any success status
  HeaderFn header_fn;
  std::optional<std::string> cookie;  // "name=value"
  std::map<std::string, std::string> headers;
  Duration timeout{0};  // one attempt's deadline; 0: 5 seconds
  bool retry = true;
  std::map<std::string, std::vector<std::string>> query;
  std::string raw_query;  // used verbatim instead of query when not empty
  bool allow_get_with_body = false;
  bool propagation = true;  // add the trace propagation headers
  std::string url;          // path after the base URL; empty: the route
};

using Option = std::function<void(Request&)>;

// A request with the defaults above, after applying the options in order.
Request NewRequest(std::string method, std::string route, const std::vector<Option>& options = {});
template <typename... Opts>
Request NewRequest(std::string method, std::string route, Option first, Opts... rest) {
  return NewRequest(std::move(method), std::move(route), std::vector<Option>{first, rest...});
}

Option Body(EncodedJSON body);
Option RawBody(std::string body);
Option Header(std::string name, std::string value);
// Sets each pair, replacing earlier values of the key.
Option QueryParams(const std::map<std::string, std::string>& params);
Option Decoder(int status, BodyDecoder decoder);
Option SuccessDecoder(BodyDecoder decoder);
Option Timeout(Duration timeout);
Option NoRetry();

// The error of an unwanted status.
class HTTPError final : public ErrorNode {
 public:
  HTTPError(std::string method, std::string route, int code, int attempts, bool done_retrying)
      : method_(std::move(method)),
        route_(std::move(route)),
        code_(code),
        attempts_(attempts),
        done_retrying_(done_retrying) {}
  // "the response from %s %s was %d (%s) (%d attempts)".
  std::string Message() const override;
  // A warning while the call may still retry, and for 401-404 also afterwards; an error
  // otherwise. Matches only the warning marker itself.
  bool Is(const Error& target) const override;

  int Code() const { return code_; }
  int attempts() const { return attempts_; }
  bool done_retrying() const { return done_retrying_; }
  const std::string& method() const { return method_; }
  const std::string& route() const { return route_; }

 private:
  std::string method_;
  std::string route_;
  int code_;
  int attempts_;
  bool done_retrying_;
};

// The warning "no content" (a 204 answer).
const Error& ErrNoContent();
// "server requested explicit backoff": a 429 was answered within the last 10 seconds.
const Error& ErrServerRequestedExplicitBackoff();

// True when err is, or wraps, an HTTPError with one of the codes.
bool HasStatusCode(const Error& err, std::initializer_list<int> codes);
bool IsNoContent(const Error& err);
// The standard reason phrase of an HTTP status ("Not Found"); empty when unknown.
std::string_view StatusText(int code);

// Shared, long-lived, safe for concurrent use.
class Client {
 public:
  explicit Client(Config config);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the request with retries. Success: the decoders have run. Errors: validation texts,
  // ErrServerRequestedExplicitBackoff, HTTPError, ErrNoContent, "decoder: %w",
  // "httpclient do: %w" (transport), or the context's error when ctx ends.
  Error Call(const Context& ctx, const Request& request);
  // Closes the pooled connections no call is using.
  void CloseIdleConnections();

 private:
  struct Attempt;
  Error DoAttempt(const Context& ctx, const Request& req, Attempt& attempt, bool& retryable);

  std::string name_;
  std::string base_url_;
  secret::String auth_token_;
  std::string auth_header_;
  std::string accept_type_;
  Duration back_off_max_elapsed_time_;
  std::map<std::string, std::string> additional_headers_;
  std::shared_ptr<Transport> transport_;
  std::shared_ptr<Tracer> tracer_;
  bool no_rate_limit_backoff_;
  Clock* clock_;
  std::function<double()> random_;

  SharedMutex mu_;
  std::optional<MonoTime> last429_ GUARDED_BY(mu_);  // when the last 429 came
};

// A new client; cannot fail.
std::unique_ptr<Client> New(Config config);

}  // namespace quillbay::httpclient
