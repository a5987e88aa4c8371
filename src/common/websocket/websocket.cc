#include "common/websocket/websocket.h"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "common/wakeup.h"

namespace quillbay::websocket {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = net::ip::tcp;

std::string UpgradeRejected::Message() const {
  return fmt::format("websocket upgrade refused with HTTP status {}", status_);
}

std::string ClosedByPeer::Message() const {
  if (reason_.empty()) return fmt::format("websocket closed by peer (code {})", code_);
  return fmt::format("websocket closed by peer (code {}: {})", code_, reason_);
}

const Error& PeerSilent() {
  static const Error kind = Error::New("websocket peer stopped answering");
  return kind;
}

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr std::size_t kReadChunk = 64 * 1024;
// Masking a client's frame goes through this buffer; Beast's default (4 KiB) turns every
// message into many small frames, TLS records and writes, which costs both ends.
constexpr std::size_t kWriteBuffer = 64 * 1024;
constexpr std::size_t kMaxErrorBody = 64 * 1024;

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

Error FromBoost(const beast::error_code& ec) {
  if (!ec) return Error();
  return Errorf("websocket: {}", ec.message());
}

// One pending blocking call: the I/O thread completes it once, the caller waits for that.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;       // guarded by mu
  bool cancelled = false;  // guarded by mu
  Error err;               // guarded by mu; set with done

  void Complete(Error e) {
    std::lock_guard lock(mu);
    done = true;
    err = std::move(e);
    cv.notify_all();
  }
};

template <class Next>
class ConnImpl final : public Conn {
 public:
  using Stream = bws::stream<Next>;

  ConnImpl(DialOptions options, std::unique_ptr<net::ssl::context> ssl_ctx)
      : options_(std::move(options)),
        ssl_ctx_(std::move(ssl_ctx)),
        ws_(MakeStream()),
        timer_(ioc_),
        guard_(net::make_work_guard(ioc_)) {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~ConnImpl() override {
    net::post(ioc_, [this] {
      timer_.cancel();
      Abort();
    });
    guard_.reset();
    thread_.join();
  }

  Error Connect(const Context& ctx, const Url& url) {
    return Await(ctx, [this, &url](std::function<void(Error)> done) {
      // Beast's own timers would keep the I/O thread busy after a failed upgrade; this one is
      // cancelled whatever the outcome.
      timer_.expires_after(kHandshakeTimeout);
      timer_.async_wait([this](beast::error_code ec) {
        if (ec) return;
        handshake_timed_out_ = true;
        Abort();
      });
      StartConnect(url, [this, done](Error err) {
        timer_.cancel();
        if (err && handshake_timed_out_) err = Wrap(err, "websocket: handshake timed out");
        if (!err && options_.ping_interval.count() > 0) ArmKeepAlive();
        done(err);
      });
    });
  }

  const std::string& Subprotocol() const override { return subprotocol_; }

  Error Send(const Context& ctx, std::string_view data) override {
    return Await(ctx, [this, data](std::function<void(Error)> done) {
      ws_.binary(true);
      ws_.async_write(net::buffer(data.data(), data.size()),
                      [this, done](beast::error_code ec, std::size_t) { done(Failure(ec)); });
    });
  }

  Result<Message> Receive(const Context& ctx) override {
    Message msg;
    Error err = Await(ctx, [this, &msg](std::function<void(Error)> done) {
      rx_buffer_.clear();
      ReadSome(&msg, std::move(done));
    });
    if (err) return err;
    return msg;
  }

  Error Ping(const Context& ctx) override {
    return Await(ctx, [this](std::function<void(Error)> done) {
      if (ping_pending_) return done(Error());
      ping_pending_ = true;
      ws_.async_ping({}, [this, done](beast::error_code ec) {
        ping_pending_ = false;
        done(Failure(ec));
      });
    });
  }

  Error Close(const Context& ctx) override {
    return Await(ctx, [this](std::function<void(Error)> done) {
      if (close_started_ || !ws_.is_open()) return done(Error());
      close_started_ = true;
      ws_.async_close(bws::close_code::normal, [this, done](beast::error_code ec) {
        timer_.cancel();
        done(ec == bws::error::closed ? Error() : Failure(ec));
      });
    });
  }

 private:
  static constexpr bool kSecure = !std::is_same_v<Next, tcp::socket>;

  Stream MakeStream() {
    if constexpr (kSecure) {
      return Stream(ioc_, *ssl_ctx_);
    } else {
      return Stream(ioc_);
    }
  }

  // Runs start(done) on the I/O thread and waits until done is called. When ctx ends first, the
  // socket is shut (so every pending operation completes at once) and ctx's error returned.
  Error Await(const Context& ctx, std::function<void(std::function<void(Error)>)> start) {
    auto waiter = std::make_shared<Waiter>();
    net::post(ioc_, [start = std::move(start), waiter] {
      start([waiter](Error e) { waiter->Complete(std::move(e)); });
    });
    bool cancelled = false;
    {
      OnContextEnd on_end(ctx, [waiter] {
        std::lock_guard lock(waiter->mu);
        waiter->cancelled = true;
        waiter->cv.notify_all();
      });
      std::unique_lock lock(waiter->mu);
      waiter->cv.wait(lock, [&] { return waiter->done || waiter->cancelled; });
      cancelled = !waiter->done;
    }
    if (cancelled) net::post(ioc_, [this] { Abort(); });
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->done; });
    if (cancelled) return ctx.Err();
    return waiter->err;
  }

  // I/O thread only.
  void Abort() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  // The error of a failed operation; I/O thread only.
  Error Failure(const beast::error_code& ec) {
    if (!ec) return Error();
    if (lost_) {
      return WithKind(
          Errorf("websocket: nothing received from the peer for {} pings", options_.silence_limit),
          PeerSilent());
    }
    // After the peer's close frame, a TLS peer that shuts the socket without its own TLS
    // close_notify (common among servers) still ended the connection cleanly.
    if (ec == bws::error::closed || got_close_) {
      const bws::close_reason& reason = ws_.reason();
      int code = reason.code == bws::close_code::none ? 1005 : static_cast<int>(reason.code);
      return Error::Make<ClosedByPeer>(code, std::string(reason.reason.c_str()));
    }
    if (ec == bws::error::message_too_big) {
      return Errorf("websocket: message longer than {} bytes", options_.max_message_size);
    }
    return FromBoost(ec);
  }

  void StartConnect(const Url& url, std::function<void(Error)> done) {
    auto resolver = std::make_shared<tcp::resolver>(ioc_);
    resolver->async_resolve(
        url.host, url.port,
        [this, resolver, url, done](beast::error_code ec, tcp::resolver::results_type results) {
          if (ec) return done(Errorf("websocket: resolving {}: {}", url.host, ec.message()));
          net::async_connect(
              beast::get_lowest_layer(ws_), results,
              [this, url, done](beast::error_code ec2, const tcp::endpoint&) {
                if (ec2)
                  return done(
                      Errorf("websocket: connecting to {}: {}", url.host_header, ec2.message()));
                // Small messages (stdin's end, pings) must not wait for the previous segment's
                // acknowledgement.
                beast::error_code ignored;
                beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);
                if constexpr (kSecure) {
                  StartTls(url, done);
                } else {
                  StartUpgrade(url, done);
                }
              });
        });
  }

  void StartTls(const Url& url, const std::function<void(Error)>& done) {
    const std::string& name =
        options_.tls_server_name.empty() ? url.host : options_.tls_server_name;
    if (Error err = tls::ConfigureConnection(ws_.next_layer().native_handle(), name)) {
      return done(err);
    }
    ws_.next_layer().async_handshake(net::ssl::stream_base::client, [this, url,
                                                                     done](beast::error_code ec) {
      if (ec)
        return done(Errorf("websocket: TLS handshake with {}: {}", url.host_header, ec.message()));
      StartUpgrade(url, done);
    });
  }

  void StartUpgrade(const Url& url, const std::function<void(Error)>& done) {
    bws::stream_base::timeout timeout{};
    timeout.handshake_timeout = bws::stream_base::none();
    timeout.idle_timeout = bws::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.read_message_max(options_.max_message_size);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBuffer);
    ws_.set_option(bws::stream_base::decorator([this](bws::request_type& req) {
      for (const Header& h : options_.headers) req.set(h.name, h.value.Value());
      std::string protocols;
      for (const std::string& p : options_.subprotocols) {
        protocols += (protocols.empty() ? "" : ", ") + p;
      }
      if (!protocols.empty()) req.set(beast::http::field::sec_websocket_protocol, protocols);
    }));
    ws_.control_callback([this](bws::frame_type kind, beast::string_view) {
      last_rx_ = Now();
      if (kind == bws::frame_type::close) got_close_ = true;
    });
    ws_.async_handshake(response_, url.host_header, url.target, [this, done](beast::error_code ec) {
      if (ec) {
        if (response_.result_int() != 0 && response_.result_int() != 101) {
          std::string body = response_.body().substr(0, kMaxErrorBody);
          int retry_after = 0;
          try {
            retry_after = std::stoi(std::string(response_[beast::http::field::retry_after]));
          } catch (const std::exception&) {
          }
          return done(
              Error::Make<UpgradeRejected>(response_.result_int(), std::move(body), retry_after));
        }
        return done(FromBoost(ec));
      }
      subprotocol_ = std::string(response_[beast::http::field::sec_websocket_protocol]);
      if (!subprotocol_.empty() &&
          std::find(options_.subprotocols.begin(), options_.subprotocols.end(), subprotocol_) ==
              options_.subprotocols.end()) {
        Abort();
        return done(Errorf("websocket: server chose subprotocol {:?}, which was not offered",
                           subprotocol_));
      }
      last_rx_ = Now();
      done(Error());
    });
  }

  void ReadSome(Message* msg, std::function<void(Error)> done) {
    ws_.async_read_some(rx_buffer_, kReadChunk,
                        [this, msg, done](beast::error_code ec, std::size_t) mutable {
                          last_rx_ = Now();
                          if (ec) return done(Failure(ec));
                          if (!ws_.is_message_done()) return ReadSome(msg, std::move(done));
                          msg->binary = ws_.got_binary();
                          msg->data = beast::buffers_to_string(rx_buffer_.data());
                          rx_buffer_.clear();
                          done(Error());
                        });
  }

  void ArmKeepAlive() {
    timer_.expires_after(options_.ping_interval);
    timer_.async_wait([this](beast::error_code ec) {
      if (ec || !ws_.is_open()) return;
      if (Now() - last_rx_ >= options_.ping_interval * options_.silence_limit) {
        lost_ = true;
        Abort();
        return;
      }
      if (!ping_pending_ && !close_started_) {
        ping_pending_ = true;
        ws_.async_ping({}, [this](beast::error_code) { ping_pending_ = false; });
      }
      ArmKeepAlive();
    });
  }

  static std::chrono::steady_clock::time_point Now() { return std::chrono::steady_clock::now(); }

  const DialOptions options_;
  net::io_context ioc_;
  std::unique_ptr<net::ssl::context> ssl_ctx_;  // null for plain TCP
  Stream ws_;
  net::steady_timer timer_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread thread_;

  // Touched by the I/O thread only (the handshake's outcome is read after it completes).
  bws::response_type response_;
  std::string subprotocol_;
  beast::flat_buffer rx_buffer_;
  std::chrono::steady_clock::time_point last_rx_;
  bool ping_pending_ = false;
  bool close_started_ = false;
  bool lost_ = false;
  bool handshake_timed_out_ = false;
  bool got_close_ = false;
};

}  // namespace

Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& url,
                                   const DialOptions& options) {
  if (Error err = ctx.Err()) return err;
  Result<Url> u = ParseUrl(url);
  if (!u.ok()) return u.error();
  if (!u->secure) {
    auto conn = std::make_unique<ConnImpl<tcp::socket>>(options, nullptr);
    if (Error err = conn->Connect(ctx, *u)) return err;
    return std::unique_ptr<Conn>(std::move(conn));
  }
  auto ssl_ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
  if (Error err = tls::ConfigureContext(ssl_ctx->native_handle(), options.tls)) return err;
  auto conn =
      std::make_unique<ConnImpl<beast::ssl_stream<tcp::socket>>>(options, std::move(ssl_ctx));
  if (Error err = conn->Connect(ctx, *u)) return err;
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace quillbay::websocket
