#include "kube/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "common/httpclient/transport.h"
#include "common/mutex.h"
#include "common/sink.h"
#include "common/wakeup.h"
#include "kube/status.h"

namespace quillbay::k8s {
namespace {

using httpclient::AsyncStream;
using httpclient::BodyAction;
using httpclient::ResponseHead;
using httpclient::StreamHandlers;
using httpclient::Transport;
using httpclient::TransportRequest;

constexpr size_t kMaxAnswerBytes = 128u << 20;  // a list of many pods; bounded all the same
constexpr size_t kMaxErrorBodyBytes = 64u << 10;
constexpr size_t kWatchReadSize = 4096;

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

struct Transports {
  std::shared_ptr<Transport> rest;
  std::shared_ptr<Transport> watch;
};

class RestClient;

// A watch whose stream runs on the transport's thread: the stream's handlers decode the body
// and pass the events on to the channel without ever blocking. When the channel is full, what
// could not go in waits here and the stream is paused (over HTTP/2 only its stream: the server
// is held back), until the consumer's next take makes room and resumes it; events that had
// arrived before the body ended still go out before the channel closes.
class RestWatch final : public Watch {
 public:
  // With handlers, events go to them at once instead of the channel.
  RestWatch(size_t buffer, std::optional<WatchHandlers> handlers)
      : events_(buffer), handlers_(std::move(handlers)) {
    events_.SetOnTake([this] {
      if (!want_room_.exchange(false)) return;
      MutexLock lock(stream_mu_);
      if (stream_) stream_->Resume();
    });
  }
  ~RestWatch() override {
    if (ctx_end_) ctx_end_->Disarm();
    Stop();
  }

  Chan<WatchEvent>& Events() override { return events_; }
  void Stop() override {
    AsyncStream* stream = nullptr;
    {
      MutexLock lock(stream_mu_);
      stream = stream_.get();
    }
    if (stream == nullptr) return;
    stream->Cancel();
    stream->Wait();
  }
  Error Err() override {
    MutexLock lock(mu_);
    return err_;
  }

  // The stream's handlers; they run on the transport's thread, one at a time.
  void OnEvent(WatchEvent&& event) {
    if (handlers_) return handlers_->on_event(std::move(event));
    pending_.push_back(std::move(event));
  }
  BodyAction Deliver() {
    for (;;) {
      while (!pending_.empty() && events_.TrySend(std::move(pending_.front()))) {
        pending_.pop_front();
      }
      if (pending_.empty()) return BodyAction::kContinue;
      // Full. A take from now on resumes the stream; one that came before the flag was up did
      // not, so look once more.
      want_room_ = true;
      if (!events_.TrySend(std::move(pending_.front()))) return BodyAction::kPause;
      pending_.pop_front();
      want_room_ = false;
    }
  }
  void End(Error err) {
    pending_.clear();
    {
      MutexLock lock(mu_);
      err_ = err;
    }
    events_.Close();
    if (handlers_ && opened_) handlers_->on_end(err);
  }
  // The server accepted the watch: from now on its end is told to the handlers.
  void Opened() { opened_ = true; }

  // Hands over the running stream: from now on Stop, a take and the end of ctx reach it.
  void Attach(std::unique_ptr<AsyncStream> stream, const Context& ctx) {
    {
      MutexLock lock(stream_mu_);
      stream_ = std::move(stream);
      // A take while the stream was not attached yet found nothing to resume.
      if (want_room_.exchange(false)) stream_->Resume();
    }
    ctx_end_ = std::make_unique<OnContextEnd>(ctx, [this] {
      MutexLock lock(stream_mu_);
      stream_->Cancel();
    });
  }
  // Keeps what the stream needs alive as long as the watch: the client and the transport.
  void Keep(std::shared_ptr<void> client, std::shared_ptr<Transport> transport) {
    client_ = std::move(client);
    transport_ = std::move(transport);
  }

 private:
  Chan<WatchEvent> events_;
  const std::optional<WatchHandlers> handlers_;
  std::deque<WatchEvent> pending_;         // the stream's thread only
  bool opened_ = false;                    // the stream's thread only
  std::unique_ptr<OnContextEnd> ctx_end_;  // set by Attach
  std::shared_ptr<void> client_;
  std::shared_ptr<Transport> transport_;
  std::atomic<bool> want_room_{false};
  Mutex stream_mu_;
  std::unique_ptr<AsyncStream> stream_ GUARDED_BY(stream_mu_);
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
                                            const ListOptions& options) override {
    return OpenWatch(ctx, res, ns, options, std::nullopt);
  }
  Result<std::unique_ptr<Watch>> StartWatch(const Context& ctx, const Resource& res,
                                            const std::string& ns, const ListOptions& options,
                                            WatchHandlers handlers) override {
    return OpenWatch(ctx, res, ns, options, std::move(handlers));
  }

 private:
  Result<std::unique_ptr<Watch>> OpenWatch(const Context& ctx, const Resource& res,
                                           const std::string& ns, const ListOptions& options,
                                           std::optional<WatchHandlers> handlers);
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
      if (options_.make_transport) {
        transports_.rest = options_.make_transport(tls, false);
        transports_.watch = options_.make_transport(tls, true);
      } else {
        // One loop for REST calls and watches: an open watch costs no thread, and over HTTP/2
        // every call and watch is a stream of one connection, as client-go has them.
        transports_.rest = httpclient::NewLoopTransport({.tls = tls});
        transports_.watch = transports_.rest;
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

Result<std::unique_ptr<Watch>> RestClient::OpenWatch(const Context& ctx, const Resource& res,
                                                     const std::string& ns,
                                                     const ListOptions& options,
                                                     std::optional<WatchHandlers> handlers) {
  const std::string path = ResourcePath(res, ns) + Query(options, true);
  const std::string call = "GET " + path;
  for (int attempt = 0;; ++attempt) {
    Result<Prepared> p = Prepare(ctx, "GET", path, std::nullopt);
    if (!p.ok()) return p.error();
    auto watch = std::make_unique<RestWatch>(options_.watch_buffer, handlers);
    // What the stream's handlers tell this thread about the answer: its head, or the error
    // that ended it first. A refused watch's body says why.
    struct Opening {
      Mutex mu;
      CondVar cv;
      bool told GUARDED_BY(mu) = false;
      ResponseHead head GUARDED_BY(mu);
      Error err GUARDED_BY(mu);
      std::string error_body GUARDED_BY(mu);
      void Tell(const ResponseHead* h, Error e) {
        MutexLock lock(mu);
        if (told) return;
        told = true;
        if (h != nullptr) head = *h;
        err = std::move(e);
        cv.NotifyAll();
      }
    };
    auto opening = std::make_shared<Opening>();
    // Handler state; the stream's thread only.
    struct Reading {
      bool accepted = false;  // a 2xx head: the body is events
      Error failed;           // the body stopped being events; ends once they are passed on
      ResponseHead head;
      std::string error_body;
      WatchDecoder decoder;
    };
    auto reading = std::make_shared<Reading>();
    RestWatch* w = watch.get();
    const std::string url = p->request.url;
    // Passes the decoded events on; a decoding failure ends the stream once they are out.
    auto deliver = [reading, w]() -> Result<BodyAction> {
      BodyAction action = w->Deliver();
      if (action == BodyAction::kContinue && reading->failed) return reading->failed;
      return action;
    };
    StreamHandlers stream_handlers{
        .on_head =
            [reading, opening, w](const ResponseHead& head) {
              reading->head = head;
              reading->accepted = head.status >= 200 && head.status < 300;
              if (reading->accepted) {
                w->Opened();
                opening->Tell(&head, Error());
              }
              return Error();
            },
        .on_body = [reading, w, deliver](std::string_view data) -> Result<BodyAction> {
          if (!reading->accepted) {
            const size_t room =
                kMaxErrorBodyBytes - std::min(reading->error_body.size(), kMaxErrorBodyBytes);
            reading->error_body.append(data.substr(0, room));
            return BodyAction::kContinue;
          }
          if (reading->failed) return reading->failed;  // the decoder is not fed after it
          reading->failed = reading->decoder.Feed(data, [w](WatchEvent&& e) {
            w->OnEvent(std::move(e));
            return Error();
          });
          // The events before a malformed part still go out, before the error ends the watch.
          return deliver();
        },
        .on_resume = deliver,
        .on_end =
            [reading, opening, w, url](Error err) {
              if (!reading->accepted) {
                if (err) {
                  err = RequestError("GET", url, err);
                } else {
                  MutexLock lock(opening->mu);
                  opening->error_body = std::move(reading->error_body);
                }
                opening->Tell(&reading->head, err);
                w->End(Error());
                return;
              }
              // Stop, or the caller's context: a clean end.
              if (Is(err, Canceled())) err = Error();
              // A body that ends cleanly after half an event (a close-delimited answer cut
              // short) lost that event: not a clean end.
              if (!err && reading->decoder.InEvent()) {
                err = Error::New("watch stream: the stream ended inside an event");
              }
              w->End(err ? RequestError("GET", url, err) : Error());
            }};
    // Events come a few KiB at a time; a small read buffer keeps an open watch small.
    watch->Attach(p->transports.watch->StartStream(p->request, {.read_size = kWatchReadSize},
                                                   stream_handlers),
                  ctx);
    ResponseHead head;
    Error err;
    std::string error_body;
    {
      MutexLock lock(opening->mu);
      while (!opening->told) opening->cv.Wait(opening->mu);
      head = opening->head;
      err = opening->err;
      error_body = std::move(opening->error_body);
    }
    if (!err && head.status >= 200 && head.status < 300) {
      // The reader keeps the client alive: a watch may outlive the caller's reference.
      watch->Keep(shared_from_this(), p->transports.watch);
      return std::unique_ptr<Watch>(std::move(watch));
    }
    watch->Stop();
    if (Error ended = ctx.Err()) return ended;
    if (err) return err;
    if (head.status == 401 && attempt == 0) {
      config_.credentials->Invalidate();
      continue;
    }
    return ErrorFromResponse(head.status, error_body, call, RetryAfterHeader(head.headers));
  }
}

// A watch of a channel-only implementation whose events a thread of its own hands to handlers.
class PumpedWatch final : public Watch {
 public:
  PumpedWatch(std::unique_ptr<Watch> inner, WatchHandlers handlers)
      : inner_(std::move(inner)), handlers_(std::move(handlers)) {
    pump_ = std::thread([this] {
      for (;;) {
        Result<WatchEvent> e = inner_->Events().Receive(Context::Background());
        if (!e.ok()) break;
        handlers_.on_event(std::move(*e));
      }
      handlers_.on_end(inner_->Err());
      closed_.Close();
    });
  }
  ~PumpedWatch() override { Stop(); }
  Chan<WatchEvent>& Events() override { return closed_; }
  void Stop() override {
    inner_->Stop();
    MutexLock lock(join_mu_);
    if (pump_.joinable()) pump_.join();
  }
  Error Err() override { return inner_->Err(); }

 private:
  std::unique_ptr<Watch> inner_;
  WatchHandlers handlers_;
  Chan<WatchEvent> closed_;
  Mutex join_mu_;     // serialises joins of pump_
  std::thread pump_;  // started by the constructor
};

}  // namespace

Result<std::unique_ptr<Watch>> API::StartWatch(const Context& ctx, const Resource& res,
                                               const std::string& ns, const ListOptions& options,
                                               WatchHandlers handlers) {
  Result<std::unique_ptr<Watch>> inner = StartWatch(ctx, res, ns, options);
  if (!inner.ok()) return inner.error();
  return std::unique_ptr<Watch>(new PumpedWatch(std::move(*inner), std::move(handlers)));
}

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
