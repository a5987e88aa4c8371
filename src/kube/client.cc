#include "kube/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>
#include <utility>

#include "common/httpclient/transport.h"
#include "common/mutex.h"
#include "common/sink.h"
#include "kube/status.h"

namespace quillbay::k8s {
namespace {

using httpclient::ResponseHead;
using httpclient::Transport;
using httpclient::TransportRequest;

constexpr size_t kMaxAnswerBytes = 128u << 20;  // a list of many pods; bounded all the same
constexpr size_t kMaxErrorBodyBytes = 64u << 10;

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string Query(const ListOptions& o, bool watch) {
  std::vector<std::string> parts;
  if (!o.label_selector.empty()) parts.push_back("labelSelector=" + QueryEscape(o.label_selector));
  if (!o.field_selector.empty()) parts.push_back("fieldSelector=" + QueryEscape(o.field_selector));
  if (!o.resource_version.empty()) {
    parts.push_back("resourceVersion=" + QueryEscape(o.resource_version));
  }
  if (watch) {
    if (o.allow_bookmarks) parts.push_back("allowWatchBookmarks=true");
    parts.push_back("watch=true");
  }
  std::string q;
  for (const std::string& p : parts) q += (q.empty() ? "?" : "&") + p;
  return q;
}

// Go's spelling of a failed request ("Get \"https://...\": cause"), which operators know.
Error RequestError(std::string_view method, const std::string& url, const Error& cause) {
  std::string m(method);
  for (size_t i = 1; i < m.size(); ++i) m[i] = static_cast<char>(std::tolower(m[i]));
  return Wrapf(cause, "{} \"{}\"", m, url);
}

int RetryAfterHeader(const httpclient::Headers& headers) {
  auto it = headers.find("Retry-After");
  if (it == headers.end()) return 0;
  int seconds = 0;
  for (char c : it->second) {
    if (c < '0' || c > '9' || seconds > 1000000) return 0;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

// Keeps at most limit bytes; more is an error (an answer too big to hold) unless truncate.
class BoundedSink final : public Sink {
 public:
  BoundedSink(std::string* out, size_t limit, bool truncate)
      : out_(out), limit_(limit), truncate_(truncate) {}
  Error Write(std::string_view data) override {
    if (out_->size() + data.size() > limit_) {
      if (!truncate_) return Errorf("answer larger than {} bytes", limit_);
      out_->append(data.substr(0, limit_ - out_->size()));
      return Error();
    }
    out_->append(data);
    return Error();
  }

 private:
  std::string* out_;
  size_t limit_;
  bool truncate_;
};

// Feeds the watch body to the decoder and the decoded events to the channel (blocking while it
// is full, which holds the reading back).
class EventSink final : public Sink {
 public:
  EventSink(const Context& ctx, Chan<WatchEvent>* events) : ctx_(ctx), events_(events) {}
  Error Write(std::string_view data) override {
    return decoder_.Feed(data, [&](WatchEvent&& e) { return events_->Send(ctx_, std::move(e)); });
  }
  // Part of an event was read but not its end.
  bool InEvent() const { return decoder_.InEvent(); }

 private:
  const Context& ctx_;
  Chan<WatchEvent>* events_;
  WatchDecoder decoder_;
};

struct Transports {
  std::shared_ptr<Transport> rest;
  std::shared_ptr<Transport> watch;
};

class RestClient;

class RestWatch final : public Watch {
 public:
  RestWatch(size_t buffer, Context ctx, CancelFunc cancel)
      : events_(buffer), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}
  ~RestWatch() override { Stop(); }

  Chan<WatchEvent>& Events() override { return events_; }
  void Stop() override {
    cancel_();
    MutexLock lock(join_mu_);
    if (reader_.joinable()) reader_.join();
  }
  Error Err() override {
    MutexLock lock(mu_);
    return err_;
  }

  // Runs body on the reader thread; body's error becomes Err() unless the watch was stopped.
  void Run(std::function<Error(const Context&)> body) {
    reader_ = std::thread([this, body = std::move(body)] {
      Error err = body(ctx_);
      if (ctx_.Err()) err = Error();  // stopped or the caller's context ended: a clean end
      {
        MutexLock lock(mu_);
        err_ = err;
      }
      events_.Close();
    });
  }

 private:
  Chan<WatchEvent> events_;
  Context ctx_;
  CancelFunc cancel_;
  Mutex join_mu_;       // serialises joins of reader_
  std::thread reader_;  // started once by Run, before the watch is shared
  Mutex mu_;
  Error err_ GUARDED_BY(mu_);
};

class RestClient final : public API, public std::enable_shared_from_this<RestClient> {
 public:
  RestClient(RestConfig config, ClientOptions options)
      : config_(std::move(config)), options_(std::move(options)) {
    if (options_.user_agent.empty()) options_.user_agent = "quillbay-runner";
    if (options_.call_timeout <= Duration(0)) options_.call_timeout = std::chrono::minutes(2);
    if (options_.watch_buffer == 0) options_.watch_buffer = 1;
  }

  Result<ServerVersion> GetServerVersion(const Context& ctx) override {
    Result<nlohmann::json> doc = Call(ctx, "GET", "/version", std::nullopt);
    if (!doc.ok()) return doc.error();
    ServerVersion v;
    auto text = [&](const char* key) {
      auto it = doc->find(key);
      return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    v.git_version = text("gitVersion");
    v.platform = text("platform");
    return v;
  }

  Result<nlohmann::json> Get(const Context& ctx, const Resource& res, const std::string& ns,
                             const std::string& name) override {
    return Call(ctx, "GET", ResourcePath(res, ns, name), std::nullopt);
  }

  Result<nlohmann::json> Create(const Context& ctx, const Resource& res, const std::string& ns,
                                const nlohmann::json& obj) override {
    std::string body;
    try {
      body = obj.dump();
    } catch (const nlohmann::json::exception& e) {  // text that is not UTF-8
      return Errorf("cannot encode the object: {}", e.what());
    }
    return Call(ctx, "POST", ResourcePath(res, ns), body);
  }

  Error Delete(const Context& ctx, const Resource& res, const std::string& ns,
               const std::string& name, const DeleteOptions& options) override {
    nlohmann::json body = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
    if (!options.propagation_policy.empty()) {
      body["propagationPolicy"] = options.propagation_policy;
    }
    Result<nlohmann::json> out = Call(ctx, "DELETE", ResourcePath(res, ns, name), body.dump());
    return out.ok() ? Error() : out.error();
  }

  Result<nlohmann::json> List(const Context& ctx, const Resource& res, const std::string& ns,
                              const ListOptions& options) override {
    const std::string path = ResourcePath(res, ns) + Query(options, false);
    Result<nlohmann::json> list = Call(ctx, "GET", path, std::nullopt);
    if (!list.ok()) return list;
    auto items = list->find("items");
    if (items == list->end() || items->is_null()) {
      (*list)["items"] = nlohmann::json::array();
    } else if (!items->is_array()) {
      return MakeDecodeError(200, Error::New("\"items\" is not an array"), "GET " + path);
    }
    return list;
  }

  Result<std::unique_ptr<Watch>> StartWatch(const Context& ctx, const Resource& res,
                                            const std::string& ns,
                                            const ListOptions& options) override;

 private:
  struct Prepared {
    Transports transports;
    TransportRequest request;
  };

  // Credentials for this request, and transports whose TLS set-up presents their certificate.
  Result<Prepared> Prepare(const Context& ctx, std::string method, const std::string& path,
                           const std::optional<std::string>& body);
  Result<nlohmann::json> Call(const Context& ctx, std::string_view method, const std::string& path,
                              const std::optional<std::string>& body);

  const RestConfig config_;
  ClientOptions options_;
  Mutex mu_;
  Transports transports_ GUARDED_BY(mu_);  // rebuilt when the client certificate changes
  std::string cert_pem_ GUARDED_BY(mu_);   // the certificate transports_ present
  secret::String key_pem_ GUARDED_BY(mu_);
};

Result<RestClient::Prepared> RestClient::Prepare(const Context& ctx, std::string method,
                                                 const std::string& path,
                                                 const std::optional<std::string>& body) {
  Result<Credentials> creds = config_.credentials->Get(ctx);
  if (!creds.ok()) return Wrap(creds.error(), "getting credentials");
  Prepared p;
  {
    MutexLock lock(mu_);
    if (!transports_.rest || creds->client_cert_pem != cert_pem_ ||
        !(creds->client_key_pem == key_pem_)) {
      tls::Options tls{.ca_pem = config_.ca_pem,
                       .client_cert_pem = creds->client_cert_pem,
                       .client_key_pem = creds->client_key_pem.Value(),
                       .insecure_skip_verify = config_.insecure_skip_tls_verify};
      if (Error err = tls::CheckOptions(tls)) return err;
      // Watches hold their connection for as long as they run: a pool of their own, so that
      // open watches never starve the REST calls.
      if (options_.make_transport) {
        transports_.rest = options_.make_transport(tls, false);
        transports_.watch = options_.make_transport(tls, true);
      } else {
        transports_.rest =
            httpclient::NewCurlTransport({.max_connections_per_host = 16, .tls = tls});
        transports_.watch =
            httpclient::NewCurlTransport({.max_connections_per_host = 100000, .tls = tls});
      }
      cert_pem_ = creds->client_cert_pem;
      key_pem_ = creds->client_key_pem;
    }
    p.transports = transports_;
  }
  p.request.method = std::move(method);
  p.request.url = config_.host + path;
  p.request.headers.emplace_back("Accept", "application/json");
  p.request.headers.emplace_back("User-Agent", options_.user_agent);
  if (!creds->bearer_token.empty()) {
    p.request.headers.emplace_back("Authorization", "Bearer " + creds->bearer_token.Value());
  }
  if (body) {
    p.request.headers.emplace_back("Content-Type", "application/json");
    p.request.body = *body;
  }
  return p;
}

Result<nlohmann::json> RestClient::Call(const Context& ctx, std::string_view method,
                                        const std::string& path,
                                        const std::optional<std::string>& body) {
  const std::string call = fmt::format("{} {}", method, path);
  for (int attempt = 0;; ++attempt) {
    Result<Prepared> p = Prepare(ctx, std::string(method), path, body);
    if (!p.ok()) return p.error();
    ResponseHead head;
    std::string answer;
    bool ok_status = false;
    BoundedSink ok_sink(&answer, kMaxAnswerBytes, false);
    BoundedSink error_sink(&answer, kMaxErrorBodyBytes, true);
    Error err =
        p->transports.rest->Stream(ctx, p->request, {.timeout = options_.call_timeout},
                                   [&](const ResponseHead& h) -> Result<Sink*> {
                                     head = h;
                                     ok_status = h.status >= 200 && h.status < 300;
                                     return ok_status ? static_cast<Sink*>(&ok_sink) : &error_sink;
                                   });
    if (err) {
      if (ctx.Err()) return ctx.Err();
      return RequestError(method, p->request.url, err);
    }
    // A rotated token or a plugin credential that expired early: read it afresh, once.
    if (head.status == 401 && attempt == 0) {
      config_.credentials->Invalidate();
      continue;
    }
    if (!ok_status) {
      return ErrorFromResponse(head.status, answer, call, RetryAfterHeader(head.headers));
    }
    if (method == "DELETE") return nlohmann::json::object();
    nlohmann::json doc = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) {
      return MakeDecodeError(head.status, Error::New("the answer is not a JSON object"), call);
    }
    return doc;
  }
}

Result<std::unique_ptr<Watch>> RestClient::StartWatch(const Context& ctx, const Resource& res,
                                                      const std::string& ns,
                                                      const ListOptions& options) {
  const std::string path = ResourcePath(res, ns) + Query(options, true);
  const std::string call = "GET " + path;
  auto [watch_ctx, cancel] = WithCancel(ctx);
  auto watch = std::make_unique<RestWatch>(options_.watch_buffer, watch_ctx, cancel);
  // The reader tells the opener how the server answered: success once a 2xx head arrived, else
  // the error that ended the attempt.
  auto opened = std::make_shared<std::promise<Error>>();
  std::future<Error> open_result = opened->get_future();
  // The reader keeps the client alive: a watch may outlive the caller's reference.
  watch->Run([self = shared_from_this(), path, call, opened,
              watch_ptr = watch.get()](const Context& wctx) -> Error {
    bool told = false;
    auto tell = [&](Error e) {
      if (!told) opened->set_value(std::move(e));
      told = true;
    };
    for (int attempt = 0;; ++attempt) {
      Result<Prepared> p = self->Prepare(wctx, "GET", path, std::nullopt);
      if (!p.ok()) {
        tell(p.error());
        return p.error();
      }
      ResponseHead head;
      std::string error_body;
      BoundedSink error_sink(&error_body, kMaxErrorBodyBytes, true);
      EventSink events(wctx, &watch_ptr->Events());
      Error err = p->transports.watch->Stream(wctx, p->request, {},
                                              [&](const ResponseHead& h) -> Result<Sink*> {
                                                head = h;
                                                if (h.status >= 200 && h.status < 300) {
                                                  tell(Error());
                                                  return static_cast<Sink*>(&events);
                                                }
                                                return static_cast<Sink*>(&error_sink);
                                              });
      if (told) {
        // A body that ends cleanly after half an event (a close-delimited answer cut short) lost
        // that event: not a clean end.
        if (!err && events.InEvent()) {
          err = Error::New("watch stream: the stream ended inside an event");
        }
        return err ? RequestError("GET", p->request.url, err) : Error();
      }
      if (err) {
        Error e = wctx.Err() ? wctx.Err() : RequestError("GET", p->request.url, err);
        tell(e);
        return e;
      }
      if (head.status == 401 && attempt == 0) {
        self->config_.credentials->Invalidate();
        continue;
      }
      Error e = ErrorFromResponse(head.status, error_body, call, RetryAfterHeader(head.headers));
      tell(e);
      return e;
    }
  });
  Error err = open_result.get();
  if (err) {
    watch->Stop();
    return err;
  }
  return std::unique_ptr<Watch>(std::move(watch));
}

}  // namespace

std::string ResourcePath(const Resource& res, const std::string& ns, const std::string& name) {
  std::string path =
      res.group.empty() ? "/api/" + res.version : "/apis/" + res.group + "/" + res.version;
  if (res.namespaced && !ns.empty()) path += "/namespaces/" + QueryEscape(ns);
  path += "/" + res.plural;
  if (!name.empty()) path += "/" + QueryEscape(name);
  return path;
}

Result<std::shared_ptr<API>> NewClient(const RestConfig& config, ClientOptions options) {
  if (!config.credentials) return Error::New("no credential source");
  // The certificate a credential source gives may change later; the fixed parts are checked now.
  if (Error err = tls::CheckOptions(
          {.ca_pem = config.ca_pem, .insecure_skip_verify = config.insecure_skip_tls_verify})) {
    return err;
  }
  return std::shared_ptr<API>(std::make_shared<RestClient>(config, std::move(options)));
}

}  // namespace quillbay::k8s
