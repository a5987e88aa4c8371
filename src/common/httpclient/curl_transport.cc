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

// One exchange as libcurl's callbacks see it: the head of the latest response, and once the
// final head went to the caller's handler, where the body goes.
struct Exchange {
  const HeadHandler* on_head = nullptr;
  bool follow_redirects = false;
  ResponseHead head;       // of the latest response
  bool head_done = false;  // head went to on_head
  Sink* sink = nullptr;    // where the body goes; null: dropped
  Error stopped;           // on_head's or the sink's error, which ended the transfer

  // Hands the head over, once. False when the handler refused it.
  bool DeliverHead() {
    if (head_done) return stopped.ok();
    head_done = true;
    Result<Sink*> chosen = Guarded([&] { return (*on_head)(head); });
    if (!chosen.ok()) {
      stopped = chosen.error();
      return false;
    }
    sink = *chosen;
    return true;
  }
  // Hands a piece of the body to the sink. False when it failed.
  bool DeliverBody(std::string_view data) {
    if (sink == nullptr) return true;
    stopped = Guarded([&] { return sink->Write(data); });
    return stopped.ok();
  }

  // The caller's code runs inside libcurl's C callbacks, which an exception must not cross.
  template <typename Fn>
  static auto Guarded(Fn fn) -> decltype(fn()) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return Errorf("stream handler threw: {}", e.what());
    } catch (...) {
      return Error::New("stream handler threw");
    }
  }
};

// "HTTP/1.1 404 Not Found", "HTTP/2 200 ".
void ParseStatusLine(std::string_view line, ResponseHead& head) {
  const size_t space = line.find(' ');
  line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  int status = 0;
  size_t digits = 0;
  for (; digits < line.size() && digits < 3 && line[digits] >= '0' && line[digits] <= '9';
       ++digits) {
    status = status * 10 + (line[digits] - '0');
  }
  line.remove_prefix(digits);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  head.status = status;
  head.reason = std::string(line);
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (x->head_done) return n;  // trailers behind a chunked body
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    x->head = ResponseHead{};  // a new response (after 100 Continue or a redirect)
    ParseStatusLine(line, x->head);
    return n;
  }
  if (line.empty()) {
    // The end of a head. An interim answer (1xx), or a redirect that libcurl may follow, has
    // another response behind it; its head waits for a body byte or the end of the transfer.
    const int status = x->head.status;
    const bool final = status >= 200 && !(x->follow_redirects && status >= 300 && status < 400);
    if (final && !x->DeliverHead()) return 0;
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = o11y::CanonicalHeaderKey(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  auto [it, inserted] = x->head.headers.emplace(std::move(name), std::string(value));
  if (!inserted) it->second.append(", ").append(value);
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  if (!x->DeliverHead() || !x->DeliverBody(std::string_view(data, n))) {
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Appends the body to a string: RoundTrip's answer.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  Error Write(std::string_view data) override {
    out_->append(data);
    return Error();
  }

 private:
  std::string* out_;
};

bool IsAddressLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  return inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

Duration Micros(curl_off_t us) { return std::chrono::microseconds(us); }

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
  {
    MutexLock lock(pool_->mu);
    pool_->hosts[key].idle.push_back(std::move(slot));
  }
  pool_->freed.NotifyAll();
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
  TransportResponse response;
  StringSink body(&response.body);
  Error err = Stream(ctx, req, {.trace = trace}, [&](const ResponseHead& head) -> Result<Sink*> {
    response.status = head.status;
    response.headers = head.headers;
    return &body;
  });
  if (err) return err;
  return response;
}

Error CurlTransport::Stream(const Context& ctx, const TransportRequest& req,
                            const StreamOptions& options, const HeadHandler& on_head) {
  ConnectionTrace* const trace = options.trace;
  for (const auto& [name, value] : req.headers) {
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return Errorf("invalid header field \"{}\"", name.substr(0, name.find_first_of("\r\n")));
    }
  }
  std::string key;
  std::string host_port;
  {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0);
        rc != CURLUE_OK) {
      return Errorf("parse \"{}\": {}", req.url, curl_url_strerror(rc));
    }
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
    curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    host_port = fmt::format("{}:{}", host ? host : "", port ? port : "");
    key = fmt::format("{}://{}", scheme ? scheme : "", host_port);
    curl_free(scheme);
    curl_free(port);
    if (trace) trace->dns_lookup = host && !IsAddressLiteral(host);
    curl_free(host);
  }

  const SteadyTime asked_at = std::chrono::steady_clock::now();
  Result<Checkout> checkout = Acquire(ctx, key);
  if (!checkout.ok()) return checkout.error();
  std::unique_ptr<Slot> slot = std::move(checkout->slot);
  const SteadyTime got_at = std::chrono::steady_clock::now();
  CURL* easy = slot->easy;
  CURLM* multi = slot->multi;

  curl_easy_reset(easy);
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange exchange;
  exchange.on_head = &on_head;
  exchange.follow_redirects = options.follow_redirects;
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (options.timeout > Duration(0)) {
    curl_easy_setopt(
        easy, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count())));
  }
  if (options.read_size > 0) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(options.read_size));
  }
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, share_.handle);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // Proxies come from the environment (https_proxy/HTTPS_PROXY, no_proxy/NO_PROXY), libcurl's
  // default.
  tls::ConfigureCurl(easy, &tls_);

  bool has_accept = false;
  bool has_content_type = false;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    has_accept |= strcasecmp(name.c_str(), "Accept") == 0;
    has_content_type |= strcasecmp(name.c_str(), "Content-Type") == 0;
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // No headers of libcurl's own: no default Accept, form Content-Type or Expect.
  headers = curl_slist_append(headers, "Expect:");
  if (!has_accept) headers = curl_slist_append(headers, "Accept:");
  if (req.body && !has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  const bool sends_body =
      req.body.has_value() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // libcurl keeps the pointer: it must stay valid until the transfer ends.
    static const char kEmpty[] = "";
    const char* data = req.body ? req.body->data() : kEmpty;
    const size_t size = req.body ? req.body->size() : 0;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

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
    curl_off_t lookup = 0, connect = 0, appconnect = 0, pretransfer = 0, starttransfer = 0;
    long connects = 0;
    curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appconnect);
    curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &starttransfer);
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
    const Duration pool_wait = got_at - asked_at;
    trace->host = host_port;
    trace->reused = connects == 0;
    curl_off_t connected = 0;  // offset at which the connection was ready
    if (trace->reused) {
      trace->dns_lookup = false;
      trace->was_idle = checkout->was_idle;
      trace->idle_time = checkout->was_idle ? checkout->idle_time : Duration(0);
      trace->wait = pool_wait;
    } else {
      trace->dns = Micros(lookup);
      trace->dial = Micros(connect - lookup);
      trace->tls = appconnect > 0;
      trace->tls_handshake = trace->tls ? Micros(appconnect - connect) : Duration(0);
      connected = trace->tls ? appconnect : connect;
      // Like the time to get a connection less the dial: pool wait, lookup and handshake.
      trace->wait = pool_wait + Micros(connected) - trace->dial;
    }
    // A small request goes out in one send right after "pretransfer".
    trace->wrote_request = Micros(std::max<curl_off_t>(pretransfer - connected, 0));
    trace->first_byte = starttransfer > 0
                            ? Micros(std::max<curl_off_t>(starttransfer - pretransfer, 0))
                            : Duration(0);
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
