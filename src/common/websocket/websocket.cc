/*
 * Gives callers on any thread a WebSocket connection whose Beast stream, over a plain or TLS
 * socket, is driven only by one shared I/O thread. Dial parses the URL, takes or starts the shared
 * IoLoop, finds or makes an OpenSSL context for the TLS options, and runs Session::Connect:
 * resolve, TCP connect, TLS handshake, then the HTTP upgrade, all under one timer that later
 * serves as the keep-alive. Blocking calls go through Await, which posts the work to the I/O
 * thread and waits on a Waiter; when the caller's context ends first, the session is aborted and
 * the call still waits for the completion. ConnImpl's destructor posts Abort and waits on Gone
 * until the Session is destroyed, and only then releases the loop.
 */
#include "common/websocket/websocket.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <type_traits>

#include "common/mutex.h"
#include "common/wakeup.h"
#include "common/websocket/sockets.h"

namespace quillbay::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;
using internal::PlainSocket;
using internal::SslContext;
using internal::TlsSocket;

std::string UpgradeRejected::Message() const {
  return fmt::format("websocket upgrade refused with HTTP status {}", status_);
}

// The reason is added only when the peer sent one; a close frame without a status arrives here as
// code 1005 from Failure.
std::string ClosedByPeer::Message() const {
  if (reason_.empty()) return fmt::format("websocket closed by peer (code {})", code_);
  return fmt::format("websocket closed by peer (code {}: {})", code_, reason_);
}

// Built once on first use; Failure tags the silence error with it through WithKind, so callers can
// tell that case apart.
const Error& PeerSilent() {
  static const Error kind = Error::New("websocket peer stopped answering");
  return kind;
}

namespace {

// Covers the name lookup, the TCP connect, the TLS handshake and the upgrade together, because
// Connect arms the timer before any of them starts.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// A receive starts with a small read and grows it while a long message arrives: an idle
// receive (an exec that waits hours for its command's status) holds only the small one.
constexpr std::size_t kFirstRead = 2 * 1024;
// Caps each read's room; ReadSome asks for clamp(received so far, 2 KiB, 64 KiB) more bytes.
constexpr std::size_t kLargestRead = 64 * 1024;
// Masking a client's frame goes through a buffer of this size; one fitted to the message keeps
// a bulk transfer in few large frames and TLS records, and an idle connection small.
constexpr std::size_t kSmallestWriteBuffer = 512;
constexpr std::size_t kLargestWriteBuffer = 64 * 1024;
// A refused upgrade's body is cut to this length before it goes into UpgradeRejected.
constexpr std::size_t kMaxErrorBody = 64 * 1024;

// host is what gets resolved and checked by TLS; host_header is the authority exactly as written
// (brackets, explicit port) and goes into the Host header and error messages.
struct Url {
  bool secure = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
  std::string host_header;
};

Result<Url> ParseUrl(const std::string& url) {
  Url u;
  std::string_view rest = url;
  if (rest.starts_with("wss://") || rest.starts_with("https://")) {
    u.secure = true;
  } else if (!rest.starts_with("ws://") && !rest.starts_with("http://")) {
    return Errorf("websocket: unsupported URL scheme in {:?}", url);
  }
  // The scheme check above guarantees "://" is present, so find never returns npos here.
  rest.remove_prefix(rest.find("://") + 3);
  std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target.starts_with("?")) u.target.insert(0, "/");
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Errorf("websocket: bad host in {:?}", url);
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return Errorf("websocket: bad host in {:?}", url);
      port = authority.substr(close + 2);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Errorf("websocket: no host in {:?}", url);
  u.host = std::string(host);
  u.port = port.empty() ? (u.secure ? "443" : "80") : std::string(port);
  u.host_header = std::string(authority);
  return u;
}

// Success maps to an empty Error, so callers can return the result directly.
Error FromBoost(const beast::error_code& ec) {
  if (!ec) return Error();
  return Errorf("websocket: {}", ec.message());
}

// The I/O thread of every connection. It runs while a connection holds it: the first Dial
// starts it, and the last connection's destructor joins it.
class IoLoop {
 public:
  // Hands out the running loop while any connection still holds it; once the last holder lets go,
  // the next call starts a fresh loop and thread.
  static std::shared_ptr<IoLoop> Shared() {
    static Mutex* mu = new Mutex;
    static std::weak_ptr<IoLoop>* current = new std::weak_ptr<IoLoop>;
    MutexLock lock(*mu);
    // Only a weak reference is kept here, so the registry itself never keeps the thread alive.
    if (std::shared_ptr<IoLoop> loop = current->lock()) return loop;
    std::shared_ptr<IoLoop> loop(new IoLoop());
    *current = loop;
    return loop;
  }
  // Dropping the work guard lets run() return once no handler is queued or pending; join then
  // waits for the thread to finish.
  ~IoLoop() {
    guard_.reset();
    thread_.join();
  }
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  net::io_context& ioc() { return ioc_; }

 private:
  // ioc_ and guard_ are declared before thread_, so both exist before the thread starts calling
  // run().
  IoLoop()
      : guard_(net::make_work_guard(ioc_)), thread_([this] {
          pthread_setname_np(pthread_self(), "websocket-io");
          ioc_.run();
        }) {}

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread thread_;
};

// One OpenSSL client context per set of TLS options, shared by the connections made with them:
// each connection then carries only its own session state. The last context made stays, so that
// one exec after another does not build it again.
Result<std::shared_ptr<SslContext>> ContextFor(const tls::Options& options) {
  // The key is the SHA-256 of the CA file, CA PEM, client certificate and key, each followed by a
  // NUL so that ("ab","c") and ("a","bc") differ, then the skip-verify flag and the roots pointer.
  std::string key;
  {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The installed roots matter only without CA data of the options' own; their identity tells
    // a context made before an installation from one made after.
    const void* roots = options.ca_file.empty() && options.ca_pem.empty()
                            ? static_cast<const void*>(tls::InstalledRoots().get())
                            : nullptr;
    std::string text;
    for (const std::string* part :
         {&options.ca_file, &options.ca_pem, &options.client_cert_pem, &options.client_key_pem}) {
      text.append(*part).push_back('\0');
    }
    // The roots pointer is null whenever the options bring their own CA data, so only option-less
    // contexts depend on it.
    text += fmt::format("{}/{}", options.insecure_skip_verify, roots);
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(md.get(), text.data(), text.size()) != 1 ||
        EVP_DigestFinal_ex(md.get(), digest, &size) != 1) {
      return Error::New("tls: cannot hash the TLS options");
    }
    key.assign(reinterpret_cast<const char*>(digest), size);
  }
  // Entries are weak, so a context lives only while some connection or last holds it.
  static Mutex* mu = new Mutex;
  static auto* contexts = new std::map<std::string, std::weak_ptr<SslContext>>;
  static auto* last = new std::shared_ptr<SslContext>;
  MutexLock lock(*mu);
  // Each call sweeps expired entries, so the map holds only contexts still in use.
  for (auto it = contexts->begin(); it != contexts->end();) {
    it = it->second.expired() ? contexts->erase(it) : std::next(it);
  }
  if (auto it = contexts->find(key); it != contexts->end()) {
    // lock can still fail if the last holder let go after the sweep; a new context is then made
    // below.
    if (std::shared_ptr<SslContext> ctx = it->second.lock()) return ctx;
  }
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return Error::New("tls: cannot make a context");
  // Wrapped before configuration so that a failed ConfigureContext frees the SSL_CTX when ctx goes
  // out of scope.
  auto ctx = std::make_shared<SslContext>(raw);
  if (Error err = tls::ConfigureContext(raw, options)) return err;
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  (*contexts)[key] = ctx;
  *last = ctx;
  return ctx;
}

// Set once by the session's destructor; the connection waits for it before it lets go of the
// I/O thread, so that no handler of the session can outlive the loop it runs on.
struct Gone {
  // Set only in the Session destructor and waited on only by ConnImpl's destructor.
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  void Set() {
    MutexLock lock(mu);
    done = true;
    cv.NotifyAll();
  }
  // Waits without a time limit; it returns only after the session is gone.
  void Wait() {
    MutexLock lock(mu);
    while (!done) cv.Wait(mu);
  }
};

// The connection's state; touched on the I/O thread only. Handlers hold it alive.
template <class Next>
class Session : public std::enable_shared_from_this<Session<Next>> {
 public:
  using Stream = bws::stream<Next>;
  using Done = std::function<void(Error)>;

  Session(net::io_context& ioc, DialOptions options, std::shared_ptr<SslContext> ssl,
          std::shared_ptr<Gone> gone)
      : options_(std::move(options)),
        ioc_(ioc),
        ws_(MakeStream(ioc, std::move(ssl))),
        timer_(ioc),
        gone_(std::move(gone)) {}
  // Runs on the I/O thread once the last handler holding the session has finished.
  ~Session() { gone_->Set(); }

  void Connect(const Url& url, Done done) {
    // Beast's own timers would keep the I/O thread busy after a failed upgrade; this one is
    // cancelled whatever the outcome.
    timer_.expires_after(kHandshakeTimeout);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      // A cancelled timer (success, failure or Abort first) reports an error and must not count as
      // a timeout.
      if (ec) return;
      self->handshake_timed_out_ = true;
      self->Abort();
    });
    StartConnect(url, [self = this->shared_from_this(), done = std::move(done)](Error err) {
      self->timer_.cancel();
      if (err && self->handshake_timed_out_) err = Wrap(err, "websocket: handshake timed out");
      // Keep-alive starts only after a successful connect with a positive interval, and reuses
      // timer_ now that the handshake limit is cancelled.
      if (!err && self->options_.ping_interval.count() > 0 && !self->aborted_) {
        self->ArmKeepAlive();
      }
      done(err);
    });
  }

  const std::string& Subprotocol() const { return subprotocol_; }

  // tx_ holds the data until the write completes, because net::buffer only refers to it.
  void Send(std::string data, Done done) {
    if (aborted_) return done(Aborted());
    tx_ = std::move(data);
    ws_.binary(true);
    // The masking buffer fits the message: 100 bytes gives bit_ceil(100)=128, raised to 512; 3000
    // gives 4096; 1 MiB is capped at 65536.
    ws_.write_buffer_bytes(
        std::max(std::bit_ceil(std::min(tx_.size(), kLargestWriteBuffer)), kSmallestWriteBuffer));
    ws_.async_write(net::buffer(tx_), [self = this->shared_from_this(), done = std::move(done)](
                                          beast::error_code ec, std::size_t) {
      // Swapped, not assigned: assigning an empty string keeps the old buffer.
      std::string().swap(self->tx_);
      done(self->Failure(ec));
    });
  }

  // rx_ starts empty for every message; ReadSome grows it until Beast reports the message done.
  void Receive(std::function<void(Result<Message>)> done) {
    if (aborted_) return done(Aborted());
    rx_.clear();
    ReadSome(std::move(done));
  }

  void Ping(Done done) {
    if (aborted_) return done(Aborted());
    // A second Ping while one is in flight reports success without sending another.
    if (ping_pending_) return done(Error());
    ping_pending_ = true;
    ws_.async_ping({},
                   [self = this->shared_from_this(), done = std::move(done)](beast::error_code ec) {
                     self->ping_pending_ = false;
                     done(self->Failure(ec));
                   });
  }

  void Close(Done done) {
    // A repeated close, one after Abort, or one on a stream already closed reports success without
    // doing anything.
    if (close_started_ || aborted_ || !ws_.is_open()) return done(Error());
    close_started_ = true;
    ws_.async_close(bws::close_code::normal, [self = this->shared_from_this(),
                                              done = std::move(done)](beast::error_code ec) {
      // Stops the keep-alive so no ping is sent after the close.
      self->timer_.cancel();
      // Beast's closed error here means the closing handshake finished, so it counts as success.
      done(ec == bws::error::closed ? Error() : self->Failure(ec));
    });
  }

  // Shuts the socket, so that every pending operation completes at once, and stops the timer
  // and a name lookup under way: nothing of the session is left waiting after.
  void Abort() {
    // Set first so that every operation the shutdown fails reports Aborted through Failure, unless
    // a timeout or silence caused it.
    aborted_ = true;
    timer_.cancel();
    if (resolver_) resolver_->cancel();
    beast::error_code ignored;
    // Closes only the TCP socket; no TLS close_notify or WebSocket close frame is sent.
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  static constexpr bool kSecure = std::is_same_v<Next, TlsSocket>;

  // TlsSocket needs the shared SSL context; the plain socket only needs the io_context.
  static Stream MakeStream(net::io_context& ioc, std::shared_ptr<SslContext> ssl) {
    if constexpr (kSecure) {
      return Stream(ioc, std::move(ssl));
    } else {
      return Stream(ioc);
    }
  }

  static Error Aborted() { return Error::New("websocket: connection shut"); }

  // The error of a failed operation.
  Error Failure(const beast::error_code& ec) {
    if (!ec) return Error();
    // Checked first: after a silence abort the pending operation fails with a socket error, which
    // would otherwise hide the cause.
    if (lost_) {
      return WithKind(
          Errorf("websocket: nothing received from the peer for {} pings", options_.silence_limit),
          PeerSilent());
    }
    // After the peer's close frame, a TLS peer that shuts the socket without its own TLS
    // close_notify (common among servers) still ended the connection cleanly.
    if (ec == bws::error::closed || got_close_) {
      const bws::close_reason& reason = ws_.reason();
      // 1005 is the WebSocket status for a close frame that carried no code.
      int code = reason.code == bws::close_code::none ? 1005 : static_cast<int>(reason.code);
      return Error::Make<ClosedByPeer>(code, std::string(reason.reason.c_str()));
    }
    if (ec == bws::error::message_too_big) {
      return Errorf("websocket: message longer than {} bytes", options_.max_message_size);
    }
    // A timeout abort falls through to the raw error, which Connect then wraps as a timeout.
    if (aborted_ && !handshake_timed_out_) return Aborted();
    return FromBoost(ec);
  }

  void StartConnect(const Url& url, Done done) {
    // Kept in an optional only while the lookup runs, so Abort can cancel it.
    resolver_.emplace(ioc_);
    resolver_->async_resolve(
        url.host, url.port,
        [self = this->shared_from_this(), url, done = std::move(done)](
            beast::error_code ec, tcp::resolver::results_type results) {
          self->resolver_.reset();
          // A connect started after Abort would open the socket again.
          if (self->aborted_) return done(self->Failure(net::error::operation_aborted));
          if (ec) return done(Errorf("websocket: resolving {}: {}", url.host, ec.message()));
          // Tries the resolved endpoints in order until one accepts; the error is the last
          // attempt's.
          net::async_connect(
              beast::get_lowest_layer(self->ws_), results,
              [self, url, done](beast::error_code ec2, const tcp::endpoint&) {
                if (ec2) {
                  return done(
                      Errorf("websocket: connecting to {}: {}", url.host_header, ec2.message()));
                }
                // Small messages (stdin's end, pings) must not wait for the previous segment's
                // acknowledgement.
                beast::error_code ignored;
                beast::get_lowest_layer(self->ws_).set_option(tcp::no_delay(true), ignored);
                if constexpr (kSecure) {
                  self->StartTls(url, done);
                } else {
                  self->StartUpgrade(url, done);
                }
              });
        });
  }

  void StartTls(const Url& url, const Done& done) {
    const std::string& name =
        options_.tls_server_name.empty() ? url.host : options_.tls_server_name;
    TlsSocket& tls = ws_.next_layer();
    if (Error err = tls::ConfigureConnection(tls.native_handle(), name)) return done(err);
    // Attach comes after the TCP connect because it binds the SSL state to the connected
    // descriptor and makes it non-blocking.
    if (!tls.Attach()) return done(Error::New("websocket: cannot set up TLS on the connection"));
    tls.async_handshake([self = this->shared_from_this(), url, done](beast::error_code ec) {
      if (ec) {
        return done(Errorf("websocket: TLS handshake with {}: {}", url.host_header, ec.message()));
      }
      self->StartUpgrade(url, done);
    });
  }

  void StartUpgrade(const Url& url, const Done& done) {
    // Beast's timeouts and pings are all off: timer_ limits the handshake and ArmKeepAlive does
    // the pings.
    bws::stream_base::timeout timeout{};
    timeout.handshake_timeout = bws::stream_base::none();
    timeout.idle_timeout = bws::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    // A longer message fails the read with message_too_big, which Failure turns into a size error.
    ws_.read_message_max(options_.max_message_size);
    // With fragmenting off, each Send leaves as one frame whatever the write buffer size.
    ws_.auto_fragment(false);
    // Offered subprotocols are joined with ", ": {"a","b"} gives "a, b"; none leaves the header
    // unset.
    ws_.set_option(bws::stream_base::decorator([this](bws::request_type& req) {
      for (const Header& h : options_.headers) req.set(h.name, h.value.Value());
      std::string protocols;
      for (const std::string& p : options_.subprotocols) {
        protocols += (protocols.empty() ? "" : ", ") + p;
      }
      if (!protocols.empty()) req.set(beast::http::field::sec_websocket_protocol, protocols);
    }));
    // Any ping, pong or close frame counts as a sign of life for the keep-alive; a close frame
    // also makes later failures report ClosedByPeer.
    ws_.control_callback([this](bws::frame_type kind, beast::string_view) {
      last_rx_ = Now();
      if (kind == bws::frame_type::close) got_close_ = true;
    });
    // Holds the server's answer across the asynchronous upgrade so a refusal's status and body can
    // be read.
    response_.emplace();
    ws_.async_handshake(
        *response_, url.host_header, url.target,
        [self = this->shared_from_this(), done](beast::error_code ec) {
          bws::response_type response = std::move(*self->response_);
          self->response_.reset();  // the answer's body, when refused, is not needed after
          if (ec) {
            // Status 0 means no answer was parsed and 101 means the upgrade itself was accepted;
            // any other status is a refusal.
            if (response.result_int() != 0 && response.result_int() != 101) {
              std::string body = response.body().substr(0, kMaxErrorBody);
              int retry_after = 0;
              try {
                // Only a number of seconds is taken: "120" gives 120, while a missing header or an
                // HTTP date throws and leaves 0.
                retry_after = std::stoi(std::string(response[beast::http::field::retry_after]));
              } catch (const std::exception&) {
              }
              return done(Error::Make<UpgradeRejected>(response.result_int(), std::move(body),
                                                       retry_after));
            }
            return done(self->Failure(ec));
          }
          self->subprotocol_ = std::string(response[beast::http::field::sec_websocket_protocol]);
          const std::vector<std::string>& offered = self->options_.subprotocols;
          // A subprotocol that was not offered fails the connect and shuts the socket.
          if (!self->subprotocol_.empty() &&
              std::find(offered.begin(), offered.end(), self->subprotocol_) == offered.end()) {
            self->Abort();
            return done(Errorf("websocket: server chose subprotocol {:?}, which was not offered",
                               self->subprotocol_));
          }
          // The silence count starts at the end of the upgrade.
          self->last_rx_ = Now();
          done(Error());
        });
  }

  void ReadSome(std::function<void(Result<Message>)> done) {
    const std::size_t have = rx_.size();
    // Room roughly doubles the buffer: sizes go 2 KiB, 4 KiB, 8 KiB and so on, then grow by 64 KiB
    // per read once 64 KiB is reached.
    const std::size_t room = std::clamp(have, kFirstRead, kLargestRead);
    rx_.resize(have + room);
    ws_.async_read_some(net::buffer(rx_.data() + have, room),
                        [self = this->shared_from_this(), have, done = std::move(done)](
                            beast::error_code ec, std::size_t n) mutable {
                          self->last_rx_ = Now();
                          // Shrinks the buffer back to the bytes Beast actually wrote.
                          self->rx_.resize(have + n);
                          if (ec) {
                            // Swapped so a failed receive leaves no buffer behind.
                            std::string().swap(self->rx_);
                            return done(self->Failure(ec));
                          }
                          // The same message continues; done moves into the next read.
                          if (!self->ws_.is_message_done()) return self->ReadSome(std::move(done));
                          Message msg{.binary = self->ws_.got_binary(),
                                      .data = std::move(self->rx_)};
                          // The moved-from string is reset so the next Receive starts from a known
                          // empty state.
                          self->rx_ = std::string();
                          done(std::move(msg));
                        });
  }

  // Each tick checks for silence, sends a ping if none is in flight, then arms the next tick.
  // Example: a 10 s interval and a silence_limit of 3 abort after 30 s with nothing received.
  void ArmKeepAlive() {
    timer_.expires_after(options_.ping_interval);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      // Stops the cycle on cancellation, after Abort, and once the stream is closed.
      if (ec || self->aborted_ || !self->ws_.is_open()) return;
      if (Now() - self->last_rx_ >= self->options_.ping_interval * self->options_.silence_limit) {
        // lost_ is set before Abort so the operations it fails report PeerSilent.
        self->lost_ = true;
        self->Abort();
        return;
      }
      // The ping's outcome is ignored; only received frames refresh last_rx_.
      if (!self->ping_pending_ && !self->close_started_) {
        self->ping_pending_ = true;
        self->ws_.async_ping({}, [self](beast::error_code) { self->ping_pending_ = false; });
      }
      self->ArmKeepAlive();
    });
  }

  static std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

  const DialOptions options_;
  net::io_context& ioc_;
  Stream ws_;
  net::steady_timer timer_;  // the handshake's limit, then the keep-alive
  // Present only while a name lookup runs.
  std::optional<tcp::resolver> resolver_;
  std::optional<bws::response_type> response_;  // during the upgrade only
  std::string subprotocol_;
  std::string rx_;  // the message being received
  std::string tx_;  // the message being sent
  // Refreshed by every read completion and every control frame, and first set at the end of the
  // upgrade.
  std::chrono::steady_clock::time_point last_rx_;
  // Shared by Ping and the keep-alive, so at most one ping is in flight.
  bool ping_pending_ = false;
  bool close_started_ = false;
  bool lost_ = false;
  bool aborted_ = false;
  bool handshake_timed_out_ = false;
  // Set by the control callback; from then on Failure reports ClosedByPeer for any error.
  bool got_close_ = false;
  std::shared_ptr<Gone> gone_;
};

// One pending blocking call: the I/O thread completes it once, the caller waits for that.
struct Waiter {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  // Set by the context's end from another thread; done and cancelled are read only under mu.
  bool cancelled GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);  // set with done

  void Complete(Error e) {
    MutexLock lock(mu);
    done = true;
    err = std::move(e);
    cv.NotifyAll();
  }
};

template <class Next>
class ConnImpl final : public Conn {
 public:
  // loop_ is declared first, so it is set before the session is built with its io_context.
  ConnImpl(std::shared_ptr<IoLoop> loop, DialOptions options, std::shared_ptr<SslContext> ssl)
      : loop_(std::move(loop)),
        gone_(std::make_shared<Gone>()),
        session_(std::make_shared<Session<Next>>(loop_->ioc(), std::move(options), std::move(ssl),
                                                 gone_)) {}

  ~ConnImpl() override {
    // The handler takes the last reference owned here; once Abort has failed every pending
    // operation and their handlers finish, the session dies on the I/O thread and sets Gone.
    net::post(loop_->ioc(), [s = std::move(session_)] { s->Abort(); });
    // Only after this may loop_ be released, possibly joining the I/O thread.
    gone_->Wait();
  }
  ConnImpl(const ConnImpl&) = delete;
  ConnImpl& operator=(const ConnImpl&) = delete;

  Error Connect(const Context& ctx, const Url& url) {
    Error err = Await(ctx, [&](Session<Next>& s, std::function<void(Error)> done) {
      s.Connect(url, std::move(done));
    });
    if (!err) subprotocol_ = session_->Subprotocol();  // written before the handshake's end
    return err;
  }

  const std::string& Subprotocol() const override { return subprotocol_; }

  Error Send(const Context& ctx, std::string_view data) override {
    return Await(
        ctx, [data = std::string(data)](Session<Next>& s, std::function<void(Error)> done) mutable {
          s.Send(std::move(data), std::move(done));
        });
  }

  Result<Message> Receive(const Context& ctx) override {
    // Filled by the I/O thread before done; Await waits for done even when cancelled, so reading
    // it after is ordered by the waiter's mutex.
    auto msg = std::make_shared<Message>();
    Error err = Await(ctx, [msg](Session<Next>& s, std::function<void(Error)> done) {
      s.Receive([msg, done = std::move(done)](Result<Message> m) {
        if (!m.ok()) return done(m.error());
        *msg = std::move(*m);
        done(Error());
      });
    });
    if (err) return err;
    return std::move(*msg);
  }

  Error Ping(const Context& ctx) override {
    return Await(
        ctx, [](Session<Next>& s, std::function<void(Error)> done) { s.Ping(std::move(done)); });
  }

  Error Close(const Context& ctx) override {
    return Await(
        ctx, [](Session<Next>& s, std::function<void(Error)> done) { s.Close(std::move(done)); });
  }

  // done runs on the I/O thread, not the caller's.
  void AsyncSend(std::string data, std::function<void(Error)> done) override {
    net::post(loop_->ioc(),
              [s = session_, data = std::move(data), done = std::move(done)]() mutable {
                s->Send(std::move(data), std::move(done));
              });
  }

  void AsyncReceive(std::function<void(Result<Message>)> done) override {
    net::post(loop_->ioc(),
              [s = session_, done = std::move(done)]() mutable { s->Receive(std::move(done)); });
  }

  void Abort() override {
    // Posted, so it runs after any work posted before it.
    net::post(loop_->ioc(), [s = session_] { s->Abort(); });
  }

 private:
  // Runs start on the I/O thread and waits until it calls done. When ctx ends first, the
  // connection is shut (so every pending operation completes at once) and ctx's error returned.
  Error Await(const Context& ctx,
              std::function<void(Session<Next>&, std::function<void(Error)>)> start) {
    // Shared by the I/O thread's completion and this thread's wait.
    auto waiter = std::make_shared<Waiter>();
    net::post(loop_->ioc(), [s = session_, start = std::move(start), waiter] {
      start(*s, [waiter](Error e) { waiter->Complete(std::move(e)); });
    });
    bool cancelled = false;
    {
      // Lives only for the first wait, so the context's end can no longer wake this call after it.
      OnContextEnd on_end(ctx, [waiter] {
        MutexLock lock(waiter->mu);
        waiter->cancelled = true;
        waiter->cv.NotifyAll();
      });
      MutexLock lock(waiter->mu);
      while (!waiter->done && !waiter->cancelled) waiter->cv.Wait(waiter->mu);
      cancelled = !waiter->done;
    }
    // After the abort, the operation still completes; waiting for it keeps its callback from
    // running after this call returns.
    if (cancelled) Abort();
    MutexLock lock(waiter->mu);
    while (!waiter->done) waiter->cv.Wait(waiter->mu);
    // The context's error wins over whatever the aborted operation reported.
    if (cancelled) return ctx.Err();
    return waiter->err;
  }

  std::shared_ptr<IoLoop> loop_;  // released last: the session's handlers run on it
  std::shared_ptr<Gone> gone_;
  std::shared_ptr<Session<Next>> session_;
  std::string subprotocol_;
};

}  // namespace

// A failed Connect returns the error and destroys conn, whose destructor aborts the session and
// waits for it.
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& url,
                                   const DialOptions& options) {
  if (Error err = ctx.Err()) return err;
  Result<Url> u = ParseUrl(url);
  if (!u.ok()) return u.error();
  std::shared_ptr<IoLoop> loop = IoLoop::Shared();
  if (!u->secure) {
    // A plain connection needs no SSL context.
    auto conn = std::make_unique<ConnImpl<PlainSocket>>(loop, options, nullptr);
    if (Error err = conn->Connect(ctx, *u)) return err;
    return std::unique_ptr<Conn>(std::move(conn));
  }
  // Contexts are looked up only for secure URLs, so a bad TLS option cannot fail a plain dial.
  Result<std::shared_ptr<SslContext>> ssl = ContextFor(options.tls);
  if (!ssl.ok()) return ssl.error();
  auto conn = std::make_unique<ConnImpl<TlsSocket>>(loop, options, std::move(*ssl));
  if (Error err = conn->Connect(ctx, *u)) return err;
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace quillbay::websocket
