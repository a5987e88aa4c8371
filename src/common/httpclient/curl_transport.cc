// The libcurl transport.
//
// Pooling: each host ("scheme://host:port") has at most max_connections_per_host slots. A slot
// is an easy handle plus a multi handle of its own that caches at most one connection, and it
// carries one transfer at a time; finished slots go back to an idle list (newest first), so a
// slot's connection is reused by the next call to that host and the number of slots bounds the
// number of connections. One share handle per transport holds the DNS cache and the TLS session
// cache, so a second connection to a host resumes the first one's TLS session instead of doing a
// full handshake. (Sharing the connection cache itself through the share handle is not safe
// across threads in libcurl, and would not give a per-host limit across multi handles.)
//
// Streaming: RoundTrip is Stream with a sink that keeps the body. A response's head goes to the
// caller as soon as its end arrives, unless another response follows (1xx, or a redirect being
// followed); the body goes to the chosen sink from libcurl's write callback, so nothing beyond
// libcurl's read buffer is held.
//
// Cancellation: the calling thread drives its transfer with curl_multi_perform/curl_multi_poll;
// the context's AfterFunc wakes the poll with curl_multi_wakeup, so a cancel or an attempt
// deadline ends the transfer at once, also in the middle of a body.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <map>
#include <vector>

#include "common/httpclient/curl_internal.h"
#include "common/httpclient/transport.h"
#include "common/mutex.h"
#include "common/o11y/o11y.h"
#include "common/tls/tls.h"

namespace quillbay::httpclient {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  SteadyTime idle_since;

  Slot() : easy(curl_easy_init()), multi(curl_multi_init()) {
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct Pool {
  struct Host {
    std::vector<std::unique_ptr<Slot>> idle;  // most recently used last
    int open = 0;                             // slots idle or in use
  };
  Mutex mu;
  CondVar freed;  // a slot went back, or a waiter's context ended
  std::map<std::string, Host> hosts GUARDED_BY(mu);
};

struct Share {
  CURLSH* handle = nullptr;
  Mutex locks[CURL_LOCK_DATA_LAST];  // libcurl's own data, locked through the two callbacks

  Share() : handle(curl_share_init()) {
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(handle); }
  // libcurl pairs the two calls; the analysis cannot see that.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access,
                   void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(self)->locks[data].Lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(self)->locks[data].Unlock();
  }
};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlTransportOptions options) : options_(std::move(options)) {
    if (options_.max_connections_per_host <= 0) options_.max_connections_per_host = 10;
    tls_ = options_.tls;
    if (!options_.ca_file.empty()) tls_.ca_file = options_.ca_file;
  }
  ~CurlTransport() override {
    MutexLock lock(pool_->mu);
    pool_->hosts.clear();  // slots before the share handle they use
  }

  Result<TransportResponse> RoundTrip(const Context& ctx, const TransportRequest& req,
                                      ConnectionTrace* trace) override;
  Error Stream(const Context& ctx, const TransportRequest& req, const StreamOptions& options,
               const HeadHandler& on_head) override;
  void CloseIdleConnections() override;

 private:
  struct Checkout {
    std::unique_ptr<Slot> slot;
    bool was_idle = false;  // taken from the idle list without waiting
    Duration idle_time{0};
  };
  Result<Checkout> Acquire(const Context& ctx, const std::string& key);
  void Release(const std::string& key, std::unique_ptr<Slot> slot);

  CurlTransportOptions options_;
  tls::Options tls_;  // read by every connection's TLS set-up while the transport lives
  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
  Share share_;
};

Result<CurlTransport::Checkout> CurlTransport::Acquire(const Context& ctx, const std::string& key) {
  AfterFuncHandle wake_handle;
  bool wake_registered = false;
  MutexLock lock(pool_->mu);
  for (;;) {
    Pool::Host& host = pool_->hosts[key];
    if (!host.idle.empty()) {
      Checkout out;
      out.slot = std::move(host.idle.back());
      host.idle.pop_back();
      out.was_idle = !wake_registered;
      out.idle_time = std::chrono::steady_clock::now() - out.slot->idle_since;
      lock.Unlock();
      if (wake_registered) wake_handle.Stop();
      return out;
    }
    if (host.open < options_.max_connections_per_host) {
      ++host.open;
      lock.Unlock();
      if (wake_registered) wake_handle.Stop();
      Checkout out;
      out.slot = std::make_unique<Slot>();
      return out;
    }
    if (Error err = ctx.Err()) {
      lock.Unlock();
      if (wake_registered) wake_handle.Stop();
      return err;
    }
    if (!wake_registered) {
      // Registered without the lock: AfterFunc runs at once when the context has ended.
      lock.Unlock();
      wake_handle = ctx.AfterFunc([pool = pool_] {
        MutexLock guard(pool->mu);
        pool->freed.NotifyAll();
      });
      wake_registered = true;
      lock.Lock();
      continue;
    }
    pool_->freed.Wait(pool_->mu);
  }
}

void CurlTransport::Release(const std::string& key, std::unique_ptr<Slot> slot) {
  slot->idle_since = std::chrono::steady_clock::now();
  std::unique_ptr<Slot> closing;
  {
    MutexLock lock(pool_->mu);
    Pool::Host& host = pool_->hosts[key];
    host.idle.push_back(std::move(slot));
    // Past the limit the longest idle goes: a burst of calls leaves no crowd of connections
    // (each with its buffers and TLS state) behind.
    const auto limit = static_cast<std::size_t>(options_.max_idle_per_host);
    if (limit > 0 && host.idle.size() > limit) {
      closing = std::move(host.idle.front());
      host.idle.erase(host.idle.begin());
      --host.open;
    }
  }
  pool_->freed.NotifyAll();
  closing.reset();  // closes its connection outside the lock
}

void CurlTransport::CloseIdleConnections() {
  std::vector<std::unique_ptr<Slot>> closing;
  {
    MutexLock lock(pool_->mu);
    for (auto& [key, host] : pool_->hosts) {
      host.open -= static_cast<int>(host.idle.size());
      for (auto& slot : host.idle) closing.push_back(std::move(slot));
      host.idle.clear();
    }
  }
  pool_->freed.NotifyAll();
  closing.clear();  // closes their connections outside the lock
}

Result<TransportResponse> CurlTransport::RoundTrip(const Context& ctx, const TransportRequest& req,
                                                   ConnectionTrace* trace) {
  return internal::RoundTripByStream(*this, ctx, req, trace);
}

Error CurlTransport::Stream(const Context& ctx, const TransportRequest& req,
                            const StreamOptions& options, const HeadHandler& on_head) {
  ConnectionTrace* const trace = options.trace;
  if (Error err = internal::CheckHeaders(req)) return err;
  Result<internal::HostPort> where = internal::ParseHostPort(req.url);
  if (!where.ok()) return where.error();
  const std::string& key = where->key;
  const std::string& host_port = where->host_port;
  if (trace) trace->dns_lookup = where->is_name;

  const SteadyTime asked_at = std::chrono::steady_clock::now();
  Result<Checkout> checkout = Acquire(ctx, key);
  if (!checkout.ok()) return checkout.error();
  std::unique_ptr<Slot> slot = std::move(checkout->slot);
  const SteadyTime got_at = std::chrono::steady_clock::now();
  CURL* easy = slot->easy;
  CURLM* multi = slot->multi;

  curl_easy_reset(easy);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink* sink = nullptr;
  internal::Exchange exchange;
  exchange.follow_redirects = options.follow_redirects;
  exchange.on_head = [&](const ResponseHead& head) -> Error {
    Result<Sink*> chosen = on_head(head);
    if (!chosen.ok()) return chosen.error();
    sink = *chosen;
    return Error();
  };
  exchange.on_body = [&](std::string_view data) {
    return sink != nullptr ? sink->Write(data) : Error();
  };
  curl_slist* headers = internal::SetUpRequest(easy, req, options, &tls_, errbuf, &exchange);
  curl_easy_setopt(easy, CURLOPT_SHARE, share_.handle);

  CURLcode result = CURLE_OK;
  Error failed = internal::Drive(ctx, multi, easy, &result);
  // Removing an unfinished transfer closes its connection, so the next call starts clean.
  curl_multi_remove_handle(multi, easy);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);

  if (!failed && exchange.stopped) failed = exchange.stopped;
  if (!failed && result != CURLE_OK) failed = internal::CurlError(result, errbuf);
  // A head that waited for a body byte that never came (a redirect not followed, no body).
  if (!failed && !exchange.DeliverHead()) failed = exchange.stopped;

  if (trace) {
    internal::FillTrace(easy, host_port, got_at - asked_at, checkout->was_idle, checkout->idle_time,
                        trace);
  }
  Release(key, std::move(slot));
  return failed;
}

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(CurlTransportOptions options) {
  internal::EnsureCurlGlobalInit();
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace quillbay::httpclient
