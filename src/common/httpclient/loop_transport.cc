// The libcurl transport whose transfers all run on one thread.
//
// One multi handle holds every transfer and its connection cache: transfers to a server that
// speaks HTTP/2 are streams of one connection (PIPEWAIT makes a new transfer wait for a
// connection whose protocol is still being negotiated rather than open another), and over
// HTTP/1.1 each concurrent transfer has a connection of its own, kept for the next one when it
// ends. The loop thread sleeps in curl_multi_poll until a socket, one of libcurl's timers or a
// command (a new transfer, a cancel, a resume; posted under a lock and followed by
// curl_multi_wakeup) needs it.
//
// A transfer's handlers run on the loop thread from libcurl's callbacks. A body handler that
// asks to pause has taken its piece; the transfer is then paused for receiving (over HTTP/2
// only its stream: its window stops opening), and libcurl keeps whatever else arrives until
// Resume lets it go on. A transfer that finishes while paused ends when it is resumed, so that a
// handler holding back what it could not pass on yet still passes it on before the end.
#include <curl/curl.h>
#include <pthread.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/httpclient/curl_internal.h"
#include "common/httpclient/transport.h"
#include "common/mutex.h"
#include "common/wakeup.h"

namespace quillbay::httpclient {
namespace {

// What a stream's user waits for: on_end has returned.
struct EndSignal {
  Mutex mu;
  CondVar cv;
  bool ended GUARDED_BY(mu) = false;
  void Set() {
    MutexLock lock(mu);
    ended = true;
    cv.NotifyAll();
  }
  void Wait() {
    MutexLock lock(mu);
    while (!ended) cv.Wait(mu);
  }
};

// One transfer; touched on the loop thread only.
struct Transfer {
  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  TransportRequest req;  // libcurl points into its URL and body
  StreamOptions options;
  std::string host_port;  // for the trace, when one is asked for
  StreamHandlers handlers;
  internal::Exchange exchange;
  char errbuf[CURL_ERROR_SIZE] = {0};
  bool added = false;     // in the multi handle
  bool paused = false;    // the body handler asked to hold the rest back
  bool finished = false;  // libcurl is done with it; it ends once resumed
  Error result;           // of a finished transfer
  std::shared_ptr<EndSignal> end;
};

class Loop {
 public:
  explicit Loop(tls::Options tls) : tls_(std::move(tls)), multi_(curl_multi_init()) {
    // Every transfer may hold a connection (HTTP/1.1 watches); the idle ones are kept for reuse.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "http-loop");
      Run();
    });
  }
  ~Loop() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs fn on the loop thread soon. Thread-safe.
  void Post(std::function<void()> fn) {
    {
      MutexLock lock(mu_);
      commands_.push_back(std::move(fn));
    }
    curl_multi_wakeup(multi_);
  }

  uint64_t NextId() {
    MutexLock lock(mu_);
    return ++last_id_;
  }

  // Loop thread only, from here on.
  void Add(std::unique_ptr<Transfer> t) {
    Transfer* raw = t.get();
    transfers_[t->id] = std::move(t);
    raw->easy = curl_easy_init();
    if (raw->easy == nullptr) return End(raw, Error::New("cannot make a transfer"));
    raw->exchange.on_head = [raw](const ResponseHead& head) { return raw->handlers.on_head(head); };
    raw->exchange.on_body = [raw](std::string_view data) -> Error {
      Result<BodyAction> action = raw->handlers.on_body(data);
      if (!action.ok()) return action.error();
      if (*action == BodyAction::kPause && !raw->paused) {
        raw->paused = true;
        // Taken from inside the write callback: what arrives next waits in libcurl.
        curl_easy_pause(raw->easy, CURLPAUSE_RECV);
      }
      return Error();
    };
    raw->headers = internal::SetUpRequest(raw->easy, raw->req, raw->options, &tls_, raw->errbuf,
                                          &raw->exchange);
    curl_easy_setopt(raw->easy, CURLOPT_PRIVATE, raw);
    curl_easy_setopt(raw->easy, CURLOPT_PIPEWAIT, 1L);
    // libcurl's send buffer is as small as it goes: a request is a few hundred bytes, and a
    // watch keeps its transfer for hours.
    curl_easy_setopt(raw->easy, CURLOPT_UPLOAD_BUFFERSIZE, 16384L);
    if (curl_multi_add_handle(multi_, raw->easy) != CURLM_OK) {
      return End(raw, Error::New("cannot start the transfer"));
    }
    raw->added = true;
    FitCache();
  }

  void Cancel(uint64_t id) {
    auto it = transfers_.find(id);
    if (it != transfers_.end()) End(it->second.get(), Canceled());
  }

  void Resume(uint64_t id) {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    Transfer* t = it->second.get();
    if (!t->paused) return;
    BodyAction action = BodyAction::kContinue;
    Error err = internal::Exchange::Guarded([&] {
      Result<BodyAction> resumed = t->handlers.on_resume();
      if (!resumed.ok()) return resumed.error();
      action = *resumed;
      return Error();
    });
    if (err) return End(t, err);
    if (action == BodyAction::kPause) return;
    t->paused = false;
    if (t->finished) return End(t, t->result);
    // Held data may reach the handlers from inside this call.
    curl_easy_pause(t->easy, CURLPAUSE_CONT);
  }

 private:
  void Run() {
    for (;;) {
      std::vector<std::function<void()>> commands;
      bool stopping = false;
      {
        MutexLock lock(mu_);
        commands.swap(commands_);
        stopping = stopping_;
      }
      for (auto& command : commands) command();
      if (stopping) break;
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        if (t != nullptr) Finish(t, msg->data.result);
      }
      // libcurl's own timers shorten the wait; the long timeout is only a safety net (open
      // watches idle here for hours).
      curl_multi_poll(multi_, nullptr, 0, 60000, nullptr);
    }
    // The transport is gone and nobody waits for a stream any more; end what is left.
    while (!transfers_.empty()) End(transfers_.begin()->second.get(), Canceled());
  }

  // libcurl is done with t.
  void Finish(Transfer* t, CURLcode code) {
    Error err = t->exchange.stopped;
    if (!err && code != CURLE_OK) err = internal::CurlError(code, t->errbuf);
    // A head that waited for a body byte that never came (a redirect not followed, no body).
    if (!err && !t->exchange.DeliverHead()) err = t->exchange.stopped;
    // The connection goes back to the cache now; the handler may still hold the body back.
    curl_multi_remove_handle(multi_, t->easy);
    t->added = false;
    if (t->paused) {
      t->finished = true;
      t->result = err;
      return;
    }
    End(t, err);
  }

  // Ends t: its transfer goes (an unfinished one's HTTP/1.1 connection is closed, its HTTP/2
  // stream reset), on_end runs, and its user is told.
  void End(Transfer* t, Error err) {
    if (t->added) curl_multi_remove_handle(multi_, t->easy);
    if (t->options.trace != nullptr && t->easy != nullptr) {
      internal::FillTrace(t->easy, t->host_port, Duration(0), false, Duration(0), t->options.trace);
    }
    if (t->easy != nullptr) curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->headers);
    (void)internal::Exchange::Guarded([&] {
      t->handlers.on_end(err);
      return Error();
    });
    std::shared_ptr<EndSignal> end = t->end;
    transfers_.erase(t->id);  // frees t
    FitCache();
    end->Set();
  }

  // libcurl's cache counts the connections in use too, and closes the oldest idle one when it
  // holds more than its size: sized to the transfers plus a few, it keeps a few idle
  // connections for the next calls (over HTTP/1.1, where every open watch holds one) without
  // keeping every connection a burst of calls opened.
  void FitCache() {
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(transfers_.size() + kIdleConnections));
  }

  static constexpr size_t kIdleConnections = 8;

  const tls::Options tls_;  // read by every connection's TLS set-up
  CURLM* const multi_;
  Mutex mu_;
  std::vector<std::function<void()>> commands_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t last_id_ GUARDED_BY(mu_) = 0;
  // Loop thread only.
  std::map<uint64_t, std::unique_ptr<Transfer>> transfers_;
  std::thread thread_;
};

class LoopStream final : public AsyncStream {
 public:
  LoopStream(std::shared_ptr<Loop> loop, uint64_t id, std::shared_ptr<EndSignal> end)
      : loop_(std::move(loop)), id_(id), end_(std::move(end)) {}
  ~LoopStream() override {
    Cancel();
    Wait();
  }
  void Resume() override {
    loop_->Post([loop = loop_.get(), id = id_] { loop->Resume(id); });
  }
  void Cancel() override {
    loop_->Post([loop = loop_.get(), id = id_] { loop->Cancel(id); });
  }
  void Wait() override { end_->Wait(); }

 private:
  std::shared_ptr<Loop> loop_;  // kept running while the stream may still be in it
  uint64_t id_;
  std::shared_ptr<EndSignal> end_;
};

class LoopTransport final : public Transport {
 public:
  explicit LoopTransport(CurlTransportOptions options) {
    tls::Options tls = options.tls;
    if (!options.ca_file.empty()) tls.ca_file = options.ca_file;
    loop_ = std::make_shared<Loop>(std::move(tls));
  }

  std::unique_ptr<AsyncStream> StartStream(const TransportRequest& req,
                                           const StreamOptions& options,
                                           StreamHandlers handlers) override {
    auto end = std::make_shared<EndSignal>();
    const uint64_t id = loop_->NextId();
    auto t = std::make_unique<Transfer>();
    t->id = id;
    t->req = req;
    t->options = options;
    t->handlers = std::move(handlers);
    t->exchange.follow_redirects = options.follow_redirects;
    t->end = end;
    Error err = internal::CheckHeaders(req);
    if (!err && options.trace != nullptr) {
      Result<internal::HostPort> host = internal::ParseHostPort(req.url);
      if (host.ok()) {
        t->host_port = host->host_port;
        options.trace->dns_lookup = host->is_name;
      }
    }
    // Posted as a shared pointer: a command is copyable.
    auto holder = std::make_shared<std::unique_ptr<Transfer>>(std::move(t));
    loop_->Post([loop = loop_.get(), holder, err] {
      if (err) {
        (*holder)->handlers.on_end(err);
        (*holder)->end->Set();
        return;
      }
      loop->Add(std::move(*holder));
    });
    return std::make_unique<LoopStream>(loop_, id, std::move(end));
  }

  Error Stream(const Context& ctx, const TransportRequest& req, const StreamOptions& options,
               const HeadHandler& on_head) override {
    if (Error err = ctx.Err()) return err;
    Sink* sink = nullptr;
    Error ended;
    std::unique_ptr<AsyncStream> stream =
        StartStream(req, options,
                    {.on_head = [&](const ResponseHead& head) -> Error {
                       Result<Sink*> chosen = on_head(head);
                       if (!chosen.ok()) return chosen.error();
                       sink = *chosen;
                       return Error();
                     },
                     .on_body = [&](std::string_view data) -> Result<BodyAction> {
                       if (sink != nullptr) {
                         if (Error err = sink->Write(data)) return err;
                       }
                       return BodyAction::kContinue;
                     },
                     .on_resume = []() -> Result<BodyAction> { return BodyAction::kContinue; },
                     .on_end = [&](Error err) { ended = std::move(err); }});
    {
      OnContextEnd cancel(ctx, [s = stream.get()] { s->Cancel(); });
      stream->Wait();
    }
    if (Error err = ctx.Err(); err && Is(ended, Canceled())) return err;
    return ended;
  }

  Result<TransportResponse> RoundTrip(const Context& ctx, const TransportRequest& req,
                                      ConnectionTrace* trace) override {
    return internal::RoundTripByStream(*this, ctx, req, trace);
  }

  // libcurl closes a multi handle's idle connections itself (after two minutes unused, and
  // the oldest beyond its cache size); there is no call to close them all now.
  void CloseIdleConnections() override {}

 private:
  std::shared_ptr<Loop> loop_;
};

}  // namespace

std::shared_ptr<Transport> NewLoopTransport(CurlTransportOptions options) {
  internal::EnsureCurlGlobalInit();
  return std::make_shared<LoopTransport>(std::move(options));
}

}  // namespace quillbay::httpclient
