/*
 * Sends one HTTP request for a caller. Call builds the target URL from the base URL, the route or
 * url, and the encoded query, then runs DoAttempt once, or repeatedly under exponential back-off
 * when retries are on. Each attempt first checks the rate-limit window and then merges the headers
 * in a fixed order. It sends the request through the transport under its own deadline, records
 * span fields and a timing metric, maps the status to an error and runs the matching decoder.
 * Attempts share the Attempt record of their call and, across all calls of the client, the time of
 * the last 429, which is guarded by mu_.
 */
#include "common/httpclient/client.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

#include "common/backoff.h"

namespace quillbay::httpclient {
namespace {

using namespace std::chrono_literals;

// Applies when Request.timeout is zero or negative, because DoAttempt only uses a timeout greater
// than zero.
constexpr Duration kDefaultAttemptTimeout = 5s;
constexpr Duration kRateLimitBackoff = 10s;
// Used when the configured value is zero or negative.
constexpr int kDefaultMaxConnectionsPerHost = 10;

// Form encoding of a query value: unreserved characters stay, space becomes "+".
void AppendQueryEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // Percent-encodes by nibble: '/' is 0x2F, so c >> 4 gives '2', c & 15 gives 'F', and the
      // output is "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Example: {"a": ["1", "2"], "b": ["x y"]} gives "a=1&a=2&b=x+y". A key with an empty value list
// adds nothing, and an empty map gives "".
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& query) {
  std::string out;
  for (const auto& [key, values] : query) {  // std::map: keys sorted
    for (const auto& value : values) {
      // Puts '&' only between pairs, so the result never starts with one.
      if (!out.empty()) out += '&';
      AppendQueryEscaped(out, key);
      out += '=';
      AppendQueryEscaped(out, value);
    }
  }
  return out;
}

std::string UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

// What the attempts of one call share.
struct Client::Attempt {
  // Counts the attempts of one call. DoAttempt increments it before use, so the first attempt is
  // 1.
  int number = 0;
  std::string span_name;
  // Computed once in Call and reused unchanged by every retry.
  std::string url;
  std::string scheme;
  std::string host;
  std::string target;
};

// Codes not listed here, such as 419, return "", so Message shows "()" for them.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// Example: "the response from GET /x was 404 (Not Found) (3 attempts)".
std::string HTTPError::Message() const {
  return fmt::format("the response from {} {} was {} ({}) ({} attempts)", method_, route_, code_,
                     StatusText(code_), attempts_);
}

// Returns false unless target is the warning marker itself. Before Call rebuilds the error, every
// code is a warning; afterwards a final 404 still is, but a final 500 is not.
bool HTTPError::Is(const Error& target) const {
  if (!o11y::IsWarningNoUnwrap(target)) return false;
  return !done_retrying_ || (code_ >= 401 && code_ <= 404);
}

// Built once on first use; every caller gets the same object by reference.
const Error& ErrNoContent() {
  static const Error err = o11y::NewWarning("no content");
  return err;
}

// A plain error, not a warning like ErrNoContent.
const Error& ErrServerRequestedExplicitBackoff() {
  static const Error err = Error::New("server requested explicit backoff");
  return err;
}

// Returns false when err carries no HTTPError, and also for an empty code list.
bool HasStatusCode(const Error& err, std::initializer_list<int> codes) {
  const auto* http = As<HTTPError>(err);
  if (http == nullptr) return false;
  for (int code : codes) {
    if (http->Code() == code) return true;
  }
  return false;
}

bool IsNoContent(const Error& err) { return Is(err, ErrNoContent()); }

// ---- requests -------------------------------------------------------------------------------

Request NewRequest(std::string method, std::string route, const std::vector<Option>& options) {
  Request req;
  req.method = std::move(method);
  req.route = std::move(route);
  // Options run in order, so a later Header with the same name replaces an earlier one. Setting
  // both Body and RawBody makes Call fail.
  for (const auto& option : options) option(req);
  return req;
}

Option Body(EncodedJSON body) {
  // The lambda keeps its own body and copies it into each request, so one option can build several
  // requests.
  return [body = std::move(body)](Request& r) { r.body = body; };
}
Option RawBody(std::string body) {
  return [body = std::move(body)](Request& r) { r.raw_body = body; };
}
Option Header(std::string name, std::string value) {
  return
      [name = std::move(name), value = std::move(value)](Request& r) { r.headers[name] = value; };
}
Option QueryParams(const std::map<std::string, std::string>& params) {
  return [params](Request& r) {
    // Replaces any earlier list of the key with a single value.
    for (const auto& [key, value] : params) r.query[key] = {value};
  };
}
// Status -1 is the key SuccessDecoder uses. On a success status an exact-status decoder wins over
// it, and on error statuses -1 is never looked up.
Option Decoder(int status, BodyDecoder decoder) {
  return [status, decoder = std::move(decoder)](Request& r) { r.decoders[status] = decoder; };
}
Option SuccessDecoder(BodyDecoder decoder) { return Decoder(-1, std::move(decoder)); }
Option Timeout(Duration timeout) {
  return [timeout](Request& r) { r.timeout = timeout; };
}
Option NoRetry() {
  return [](Request& r) { r.retry = false; };
}

// ---- client ---------------------------------------------------------------------------------

Client::Client(Config config)
    : name_(std::move(config.name)),
      base_url_(std::move(config.base_url)),
      auth_token_(std::move(config.auth_token)),
      auth_header_(std::move(config.auth_header)),
      accept_type_(std::move(config.accept_type)),
      back_off_max_elapsed_time_(config.back_off_max_elapsed_time),
      transport_(std::move(config.transport)),
      tracer_(std::move(config.tracer)),
      no_rate_limit_backoff_(config.no_rate_limit_backoff),
      clock_(config.clock ? config.clock : &Clock::Real()),
      random_(std::move(config.random)) {
  // Only a transport built here uses max_connections_per_host and ca_file; a supplied transport
  // ignores both.
  if (!transport_) {
    CurlTransportOptions options;
    options.max_connections_per_host = config.max_connections_per_host > 0
                                           ? config.max_connections_per_host
                                           : kDefaultMaxConnectionsPerHost;
    options.ca_file = std::move(config.ca_file);
    transport_ = NewCurlTransport(std::move(options));
  }
  // Stored with the client headers, so a request header of the same name overrides it.
  if (!config.user_agent.empty()) additional_headers_["User-Agent"] = config.user_agent;
}

std::unique_ptr<Client> New(Config config) { return std::make_unique<Client>(std::move(config)); }

void Client::CloseIdleConnections() { transport_->CloseIdleConnections(); }

Error Client::Call(const Context& ctx, const Request& req) {
  const bool has_body = req.body.has_value() || req.raw_body.has_value();
  // Refused before any attempt, and never retried.
  if (req.method == "GET" && has_body && !req.allow_get_with_body) {
    return Error::New("cannot have GET request with body or raw body");
  }
  if (req.body && req.raw_body) return Error::New("cannot have both body and raw body be set");

  Attempt attempt;
  attempt.span_name = fmt::format("httpclient: {} {}", name_, req.route);
  {
    const std::string full = base_url_ + (req.url.empty() ? req.route : req.url);
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, full.c_str(), 0); rc != CURLUE_OK) {
      return Errorf("parse \"{}\": {}", full, curl_url_strerror(rc));
    }
    // A non-empty raw_query wins. Passing nullptr clears the part, so any query written into the
    // route or url is always replaced or removed.
    const std::string query = req.raw_query.empty() ? EncodeQuery(req.query) : req.raw_query;
    curl_url_set(url.get(), CURLUPART_QUERY, query.empty() ? nullptr : query.c_str(), 0);
    attempt.url = UrlPart(url.get(), CURLUPART_URL);
    attempt.scheme = UrlPart(url.get(), CURLUPART_SCHEME);
    attempt.host = UrlPart(url.get(), CURLUPART_HOST);
    if (std::string port = UrlPart(url.get(), CURLUPART_PORT); !port.empty()) {
      attempt.host += ":" + port;
    }
    attempt.target = UrlPart(url.get(), CURLUPART_PATH);
  }

  Error out;
  if (!req.retry) {
    bool retryable = false;
    out = DoAttempt(ctx, req, attempt, retryable);
  } else {
    ExponentialBackOff::Options options;
    options.max_elapsed_time = back_off_max_elapsed_time_;
    ExponentialBackOff backoff(options, *clock_, random_);
    // Errors that are not retryable are marked Permanent so the back-off stops on them. Retryable
    // ones go on until the budget is spent or ctx ends.
    out = Retry(ctx, backoff, *clock_, [&] {
      bool retryable = false;
      Error err = DoAttempt(ctx, req, attempt, retryable);
      return retryable ? err : Permanent(err);
    });
  }
  // Replaces the result with a bare HTTPError marked done_retrying, keeping the method, route,
  // code and attempt count; any wrapping around it is dropped.
  if (const auto* http = As<HTTPError>(out)) {
    return Error::Make<HTTPError>(http->method(), http->route(), http->Code(), http->attempts(),
                                  /*done_retrying=*/true);
  }
  return out;
}

Error Client::DoAttempt(const Context& ctx, const Request& req, Attempt& attempt, bool& retryable) {
  // Named variables rather than a structured binding: the lambdas below capture them.
  auto started = o11y::StartSpan(ctx, attempt.span_name);
  const Context& span_ctx = started.first;
  const o11y::SpanPtr& span = started.second;
  const auto start = std::chrono::steady_clock::now();
  // Increments the counter stored in the shared Attempt, so numbering continues across retries: 1,
  // 2, 3.
  const int number = ++attempt.number;
  // Only a transport failure or a status of 500 or more sets it; a 429, the rate-limit refusal and
  // decoder errors stay non-retryable.
  retryable = false;
  // Held outside the lambda so the attempt deadline is released after the span ends, on every path
  // that created one.
  CancelFunc cancel_attempt;

  Error result = [&]() -> Error {
    if (!no_rate_limit_backoff_) {
      ReaderMutexLock lock(mu_);
      // Example: with a 429 at t=0, an attempt at t=4s is refused; at t=10s Since is no longer
      // below 10s and the attempt goes ahead. Readers share the lock, so concurrent attempts check
      // at once.
      if (last429_ && clock_->Since(*last429_) < kRateLimitBackoff) {
        return ErrServerRequestedExplicitBackoff();
      }
    }

    // Later entries replace earlier ones of the same name: credential, client headers,
    // request headers, cookie, Accept, Content-Type.
    std::map<std::string, std::string> headers;
    if (!auth_token_.empty()) {
      if (!auth_header_.empty()) {
        headers[o11y::CanonicalHeaderKey(auth_header_)] = auth_token_.Value();
      } else {
        headers["Authorization"] = "Bearer " + auth_token_.Value();
      }
    }
    for (const auto& [name, value] : additional_headers_) {
      headers[o11y::CanonicalHeaderKey(name)] = value;
    }
    // Request headers override client headers of the same canonical name; Cookie, Accept,
    // Content-Type and the propagation headers come later and override those.
    for (const auto& [name, value] : req.headers) headers[o11y::CanonicalHeaderKey(name)] = value;
    if (req.cookie) headers["Cookie"] = *req.cookie;
    if (!accept_type_.empty()) headers["Accept"] = accept_type_;

    TransportRequest treq;
    treq.method = req.method;
    treq.url = attempt.url;
    if (req.body) {
      // An encoding failure ends the attempt before anything is sent, and the call is not retried.
      if (req.body->error) return Wrap(req.body->error, "could not json encode Request");
      headers["Content-Type"] = "application/json; charset=utf-8";
      treq.body = req.body->text;
    } else if (req.raw_body) {
      treq.body = *req.raw_body;
    }

    // The deadline covers one attempt only, and the context derives from the span's, so the
    // transport runs inside the span.
    auto [attempt_ctx, cancel] =
        WithTimeout(span_ctx, req.timeout > Duration(0) ? req.timeout : kDefaultAttemptTimeout);
    cancel_attempt = cancel;
    // Set after the caller's headers, so propagation headers of the same name win.
    if (req.propagation) {
      const auto prop = o11y::FromContext(attempt_ctx).Helpers().ExtractPropagation(attempt_ctx);
      for (const auto& [name, value] : prop.headers) {
        headers[o11y::CanonicalHeaderKey(name)] = value;
      }
    }
    // Sent in the map's order, sorted by canonical name.
    treq.headers.assign(headers.begin(), headers.end());

    span->AddRawField("http.client_name", name_);
    span->AddRawField("http.route", req.route);
    span->AddRawField("http.base_url", base_url_);
    span->AddRawField("meta.type", "http_client");
    span->AddRawField("span.kind", "Client");
    span->AddRawField("http.scheme", attempt.scheme);
    span->AddRawField("http.host", attempt.host);
    span->AddRawField("http.target", attempt.target);
    span->AddRawField("http.method", req.method);
    span->AddRawField("http.attempt", number);
    span->AddRawField("http.retry", number > 1);
    span->AddRawField("http.url", attempt.url);
    auto ua = headers.find("User-Agent");
    span->AddRawField("http.user_agent", ua == headers.end() ? std::string() : ua->second);
    span->AddRawField("http.request_content_length",
                      static_cast<int64_t>(treq.body ? treq.body->size() : 0));

    ConnectionTrace trace;
    Result<TransportResponse> sent =
        transport_->RoundTrip(attempt_ctx, treq, tracer_ ? &trace : nullptr);
    // Covers connection failures and the attempt deadline expiring; both are retried.
    if (!sent.ok()) {
      retryable = true;
      return Wrap(sent.error(), "httpclient do");
    }
    const TransportResponse& resp = *sent;
    // Called here only after a response arrived, on the calling thread.
    if (tracer_) tracer_->Record(*span, name_, req.route, trace);

    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Metrics are best effort: a lost timing never fails a call.
    (void)o11y::FromContext(attempt_ctx)
        .MetricsProvider()
        .TimeInMilliseconds(
            "httpclient",
            static_cast<double>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
            {"http.client_name:" + name_, "http.route:" + req.route, "http.method:" + req.method,
             fmt::format("http.status_code:{}", resp.status),
             fmt::format("http.retry:{}", number > 1)},
            1);
    for (const auto& [header, field] :
         {std::pair{"Content-Length", "http.response_content_length"},
          std::pair{"Content-Type", "http.response_content_type"},
          std::pair{"Content-Encoding", "http.response_content_encoding"}}) {
      auto it = resp.headers.find(header);
      // Copies a response header to the span only when it is present and non-empty.
      if (it != resp.headers.end() && !it->second.empty()) span->AddRawField(field, it->second);
    }
    span->AddRawField("http.status_code", resp.status);

    // A throwing decoder becomes an error instead of leaving DoAttempt, so the span still ends and
    // the deadline is still released.
    auto run_decoder = [&](const BodyDecoder& decoder) -> Error {
      try {
        return decoder(resp.body);
      } catch (const std::exception& e) {
        return Error::New(e.what());
      } catch (...) {
        return Error::New("decoder threw");
      }
    };

    Error status_err;
    // Example: 503 gives a retryable HTTPError, 404 an HTTPError that is not retried, 204
    // ErrNoContent, and 200 or 201 the success path.
    if (resp.status >= 500) {
      retryable = true;
      status_err = Error::Make<HTTPError>(req.method, req.route, resp.status, number, false);
    } else if (resp.status >= 300) {
      status_err = Error::Make<HTTPError>(req.method, req.route, resp.status, number, false);
    } else if (resp.status == 204) {
      status_err = ErrNoContent();
    }
    if (status_err) {
      if (resp.status == 429) {
        WriterMutexLock lock(mu_);
        last429_ = clock_->Monotonic();
      }
      // Runs a decoder registered for the error status for its side effects. Its failure goes only
      // into the span field, and the status error is returned either way.
      if (auto it = req.decoders.find(resp.status); it != req.decoders.end()) {
        if (Error err = run_decoder(it->second)) span->AddRawField("fail_decoder_error", err);
      }
      return status_err;
    }

    // Runs only on success statuses, before any decoder.
    if (req.header_fn) req.header_fn(resp.headers);
    auto it = req.decoders.find(resp.status);
    // Falls back from the exact status to -1; with neither registered, the body is ignored and the
    // attempt succeeds.
    if (it == req.decoders.end()) it = req.decoders.find(-1);
    if (it != req.decoders.end()) {
      if (Error err = run_decoder(it->second)) return Wrap(err, "decoder");
    }
    return Error();
  }();

  // Ends the span with the attempt's result before the deadline is released.
  o11y::End(span, &result);
  if (cancel_attempt) cancel_attempt();
  return result;
}

}  // namespace quillbay::httpclient
