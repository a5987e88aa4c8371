// The streams under the WebSocket connections, for Asio and Beast: a TLS client stream that keeps
// no buffers while idle, and a plain TCP one. Internal to common/websocket.
//
// asio::ssl::stream holds four buffers of 17 KiB per connection for as long as it lives (its
// engine's two and the BIO pair's two); a runner keeps one exec stream per running task open for
// hours with nothing on it. TlsSocket runs OpenSSL directly on the non-blocking socket: records
// go through OpenSSL's own buffers, which it releases when they are empty, and a read that finds
// nothing to do releases the read buffer too before it waits. An idle connection then holds only
// its SSL state.
//
// Both keep a failed write from failing the connection: a peer that ended its side (a command
// that exited without reading its standard input, so that the server closed the stream) refuses
// what is written after, but what it sent before closing (the command's status, its close
// frame) is still there to read, and Beast would refuse every read once a write failed. A write
// to a peer that is gone is dropped instead; a connection that really broke fails its reads.
//
// They model Asio's AsyncReadStream and AsyncWriteStream (one read and one write may be pending
// at once, as Beast's WebSocket stream needs) and Beast's teardown. Every operation completes
// through the socket's executor, never inside its initiating call.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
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

// A BIO on a socket descriptor that writes with MSG_NOSIGNAL: OpenSSL's own socket BIO writes
// with write(2), and a peer that reset the connection would then end the process with SIGPIPE
// unless the process ignores it.
inline BIO* NewSocketBio(int fd) {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    BIO_meth_set_write_ex(m, [](BIO* b, const char* data, size_t len, size_t* written) {
      BIO_clear_retry_flags(b);
      const ssize_t n = ::send(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data,
                               len, MSG_NOSIGNAL);
      if (n >= 0) {
        *written = static_cast<size_t>(n);
        return 1;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
      return 0;
    });
    BIO_meth_set_read_ex(m, [](BIO* b, char* data, size_t len, size_t* read) {
      BIO_clear_retry_flags(b);
      const ssize_t n =
          ::recv(static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))), data, len, 0);
      if (n > 0) {
        *read = static_cast<size_t>(n);
        return 1;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(b);
      }
      return 0;  // the end of the stream, or an error left in errno
    });
    BIO_meth_set_ctrl(
        m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio != nullptr) BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return bio;
}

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
    BIO* bio = NewSocketBio(static_cast<int>(socket_.native_handle()));
    if (bio == nullptr) return false;
    SSL_set_bio(ssl_, bio, bio);  // the SSL owns it from here
    return true;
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
      if (ec && kWrite) s->write_failed_ = true;
      if (ec && !kWrite) return self.complete(ec, 0);
      if constexpr (kWrite) {
        // The peer does not take more (see above): what is written goes nowhere.
        if (s->write_failed_) return self.complete({}, beast::buffer_bytes(buffers));
      }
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
        if (next == Next::kDone && kWrite) {
          s->write_failed_ = true;
          return self.complete({}, beast::buffer_bytes(buffers));
        }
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
  bool write_failed_ = false;  // the peer took no more: later writes are dropped
};

// Plain TCP with the same rule for writes.
class PlainSocket {
 public:
  using executor_type = net::ip::tcp::socket::executor_type;
  using next_layer_type = net::ip::tcp::socket;
  using lowest_layer_type = net::ip::tcp::socket;

  explicit PlainSocket(net::io_context& ioc) : socket_(ioc) {}

  executor_type get_executor() { return socket_.get_executor(); }
  net::ip::tcp::socket& next_layer() { return socket_; }
  net::ip::tcp::socket& lowest_layer() { return socket_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return net::async_compose<Handler, void(beast::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{this, buffers}, handler, socket_);
  }

  void Shutdown(beast::error_code& ec) {
    socket_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    beast::error_code ignored;
    socket_.close(ignored);
  }

 private:
  template <class Buffers>
  struct WriteOp {
    PlainSocket* s;
    Buffers buffers;
    bool started = false;
    template <class Self>
    void operator()(Self& self, beast::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if (s->write_failed_) {
          return net::post(s->socket_.get_executor(),
                           [self = std::move(self), size = beast::buffer_bytes(buffers)]() mutable {
                             self.complete({}, size);
                           });
        }
        return s->socket_.async_write_some(buffers, std::move(self));
      }
      if (ec) {
        s->write_failed_ = true;
        return self.complete({}, beast::buffer_bytes(buffers));
      }
      self.complete({}, n);
    }
  };

  net::ip::tcp::socket socket_;
  bool write_failed_ = false;  // the peer took no more: later writes are dropped
};

// Beast's WebSocket close ends the TLS session and the connection this way.
template <class Socket>
void TearDown(Socket& stream, beast::error_code& ec) {
  stream.Shutdown(ec);
}

template <class Socket, class TeardownHandler>
void AsyncTearDown(Socket& stream, TeardownHandler&& handler) {
  beast::error_code ec;
  stream.Shutdown(ec);
  // A peer that already closed its side makes shutdown fail; the connection is over either way.
  net::post(stream.get_executor(), [h = std::forward<TeardownHandler>(handler)]() mutable {
    std::move(h)(beast::error_code());
  });
}

inline void teardown(beast::role_type, TlsSocket& stream, beast::error_code& ec) {
  TearDown(stream, ec);
}
inline void teardown(beast::role_type, PlainSocket& stream, beast::error_code& ec) {
  TearDown(stream, ec);
}
template <class TeardownHandler>
void async_teardown(beast::role_type, TlsSocket& stream, TeardownHandler&& handler) {
  AsyncTearDown(stream, std::forward<TeardownHandler>(handler));
}
template <class TeardownHandler>
void async_teardown(beast::role_type, PlainSocket& stream, TeardownHandler&& handler) {
  AsyncTearDown(stream, std::forward<TeardownHandler>(handler));
}

}  // namespace quillbay::websocket::internal
