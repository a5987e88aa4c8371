// A TLS client stream for Asio and Beast that keeps no buffers while idle.
//
// asio::ssl::stream holds four buffers of 17 KiB per connection for as long as it lives (its
// engine's two and the BIO pair's two); a runner keeps one exec stream per running task open for
// hours with nothing on it. This stream runs OpenSSL directly on the non-blocking socket: records
// go through OpenSSL's own buffers, which it releases when they are empty, and a read that finds
// nothing to do releases the read buffer too before it waits. An idle connection then holds only
// its SSL state.
//
// It models Asio's AsyncReadStream and AsyncWriteStream (one read and one write may be pending at
// once, as Beast's WebSocket stream needs) and Beast's teardown. Every operation completes through
// the socket's executor, never inside its initiating call. Internal to common/websocket.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

namespace quillbay::websocket::internal {

namespace net = boost::asio;
namespace beast = boost::beast;

// A client context shared by every connection made with the same TLS options.
struct SslContext {
  explicit SslContext(SSL_CTX* c) : ctx(c) {}
  ~SslContext() { SSL_CTX_free(ctx); }
  SslContext(const SslContext&) = delete;
  SslContext& operator=(const SslContext&) = delete;
  SSL_CTX* ctx;
};

class TlsSocket {
 public:
  using executor_type = net::ip::tcp::socket::executor_type;
  using next_layer_type = net::ip::tcp::socket;
  using lowest_layer_type = net::ip::tcp::socket;

  TlsSocket(net::io_context& ioc, std::shared_ptr<SslContext> ctx)
      : socket_(ioc), ctx_(std::move(ctx)), ssl_(SSL_new(ctx_->ctx)) {
    // Partial writes and retries with the same bytes at another address, as Asio's write loops
    // make them; buffers released whenever they are empty.
    if (ssl_ != nullptr) {
      SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                             SSL_MODE_RELEASE_BUFFERS);
    }
  }
  ~TlsSocket() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  net::ip::tcp::socket& next_layer() { return socket_; }
  net::ip::tcp::socket& lowest_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // Binds the TLS state to the connected socket. False when OpenSSL could not (no memory).
  bool Attach() {
    if (ssl_ == nullptr) return false;
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    return SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle())) == 1;
  }

  // The client handshake; verification follows what the context and tls::ConfigureConnection
  // set on native_handle(). Handler: void(error_code).
  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return net::async_compose<Handler, void(beast::error_code)>(HandshakeOp{this}, handler,
                                                                socket_);
  }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return net::async_compose<Handler, void(beast::error_code, std::size_t)>(
        IoOp<MutableBuffers, false>{this, buffers}, handler, socket_);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return net::async_compose<Handler, void(beast::error_code, std::size_t)>(
        IoOp<ConstBuffers, true>{this, buffers}, handler, socket_);
  }

  // Sends close_notify without waiting for the peer's, then shuts the socket.
  void Shutdown(beast::error_code& ec) {
    if (handshake_done_) {
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    socket_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    beast::error_code ignored;
    socket_.close(ignored);
  }

 private:
  // What a failed SSL call means: the operation to wait for (0: none, it failed with *ec).
  enum class Next { kDone, kWaitRead, kWaitWrite };
  Next Classify(int rc, beast::error_code* ec) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ:
        return Next::kWaitRead;
      case SSL_ERROR_WANT_WRITE:
        return Next::kWaitWrite;
      case SSL_ERROR_ZERO_RETURN:
        *ec = net::error::eof;
        return Next::kDone;
      case SSL_ERROR_SYSCALL:
        if (unsigned long err = ERR_peek_last_error()) {
          *ec = beast::error_code(static_cast<int>(err), net::error::get_ssl_category());
        } else if (errno != 0 && errno != EAGAIN) {
          *ec = beast::error_code(errno, net::error::get_system_category());
        } else {
          *ec = net::ssl::error::stream_truncated;
        }
        ERR_clear_error();
        return Next::kDone;
      default: {
        // The last error is the one that failed the call; earlier ones can be noise of the
        // steps on the way (a decoding attempt that another one followed).
        unsigned long err = ERR_peek_last_error();
        if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          *ec = net::ssl::error::stream_truncated;
        } else {
          *ec = beast::error_code(static_cast<int>(err), net::error::get_ssl_category());
        }
        ERR_clear_error();
        return Next::kDone;
      }
    }
  }

  template <class Self>
  void Wait(Next next, Self& self) {
    if (next == Next::kWaitRead) {
      // Nothing buffered: let OpenSSL drop its record buffers while the wait lasts. It refuses
      // while a record is half read or half written, and allocates them again when needed.
      if (SSL_pending(ssl_) == 0) (void)SSL_free_buffers(ssl_);
      socket_.async_wait(net::ip::tcp::socket::wait_read, std::move(self));
    } else {
      socket_.async_wait(net::ip::tcp::socket::wait_write, std::move(self));
    }
  }

  struct HandshakeOp {
    TlsSocket* s;
    bool started = false;
    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}) {
      if (!started) {
        started = true;
        return net::post(s->socket_.get_executor(), std::move(self));
      }
      if (ec) return self.complete(ec);
      ERR_clear_error();
      int rc = SSL_connect(s->ssl_);
      if (rc == 1) {
        s->handshake_done_ = true;
        return self.complete({});
      }
      Next next = s->Classify(rc, &ec);
      if (next == Next::kDone) return self.complete(ec);
      s->Wait(next, self);
    }
  };

  template <class Buffers, bool kWrite>
  struct IoOp {
    TlsSocket* s;
    Buffers buffers;
    bool started = false;
    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}) {
      if (!started) {
        started = true;
        return net::post(s->socket_.get_executor(), std::move(self));
      }
      if (ec) return self.complete(ec, 0);
      // One call moves the first non-empty buffer; callers loop over the rest.
      for (auto b : beast::buffers_range_ref(buffers)) {
        if (b.size() == 0) continue;
        const int n = static_cast<int>(std::min<std::size_t>(b.size(), INT_MAX));
        ERR_clear_error();
        errno = 0;
        int rc = 0;
        if constexpr (kWrite) {
          rc = SSL_write(s->ssl_, b.data(), n);
        } else {
          rc = SSL_read(s->ssl_, b.data(), n);
        }
        if (rc > 0) return self.complete({}, static_cast<std::size_t>(rc));
        Next next = s->Classify(rc, &ec);
        if (next == Next::kDone) return self.complete(ec, 0);
        return s->Wait(next, self);
      }
      self.complete({}, 0);
    }
  };

  net::ip::tcp::socket socket_;
  std::shared_ptr<SslContext> ctx_;  // outlives ssl_, which refers to it
  SSL* ssl_;
  bool handshake_done_ = false;
};

// Beast's WebSocket close ends the TLS session and the connection this way.
inline void teardown(beast::role_type, TlsSocket& stream, beast::error_code& ec) {
  stream.Shutdown(ec);
}

template <class TeardownHandler>
void async_teardown(beast::role_type, TlsSocket& stream, TeardownHandler&& handler) {
  beast::error_code ec;
  stream.Shutdown(ec);
  // A peer that already closed its side makes shutdown fail; the connection is over either way.
  net::post(stream.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable {
    std::move(h)(beast::error_code());
  });
}

}  // namespace quillbay::websocket::internal
