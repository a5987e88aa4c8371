/*
 * Exercises the WebSocket client against Boost.Beast servers running in the same process on
 * loopback ports. Each test starts a server whose script runs on a thread of its own, dials it,
 * drives Send, Receive and Close, and checks the messages and the kinds of errors that come back.
 * Plain servers serve one connection. TLS servers serve a set number of connections at once, using
 * a CA and a certificate that MakePki generates with OpenSSL. Every server joins its thread in its
 * destructor, so each script must end, either by returning or through the Beast exception it gets
 * once the client has closed.
 */
#include "common/websocket/websocket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace quillbay::websocket {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using ServerStream = bws::stream<tcp::socket>;

// A one-connection server on a loopback port. script runs on the server's thread with the
// accepted upgrade request; a Beast exception there ends the script (the client went away).
class Server {
 public:
  using Script = std::function<void(ServerStream&, const http::request<http::string_body>&)>;
  // The acceptor is bound to port 0 so the system picks a free port. It already listens once the
  // constructor returns, so a Dial made right afterwards is queued even if the thread has not
  // reached accept yet.
  explicit Server(Script script, std::string protocol = "")
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script), protocol = std::move(protocol)] {
      try {
        tcp::socket socket(ioc_);
        acceptor_.accept(socket);
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        // The upgrade request is read by hand rather than by accept, so the script can inspect its
        // headers and target.
        http::read(socket, buffer, req);
        ServerStream ws(std::move(socket));
        // The decorator puts the server's chosen subprotocol into the 101 response. With an empty
        // protocol the response carries none, so the client's Subprotocol() is empty.
        ws.set_option(bws::stream_base::decorator([protocol](bws::response_type& res) {
          if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
        }));
        ws.accept(req);
        script(ws, req);
      } catch (const std::exception&) {
      }
    });
  }
  // This blocks until the script ends. Tests declare the connection after the server, so the
  // connection is destroyed first, and its close lets a draining script throw and return.
  ~Server() { thread_.join(); }
  std::string Url() const {
    // The path and query are part of the URL so that a test can check Dial keeps them.
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/x?a=1";
  }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Reads until the client's close and answers it.
void DrainUntilClose(ServerStream& ws) {
  beast::flat_buffer b;
  // The loop has no normal exit. After Beast answers the client's close frame, the next read
  // throws, and Server's catch ends the script.
  for (;;) ws.read(b);
}

// EXPECT is used here because ASSERT cannot be used in a function that returns a value. Callers
// therefore ASSERT_TRUE on the result, which is null after a failed Dial.
std::unique_ptr<Conn> MustDial(const std::string& url, const DialOptions& options = {}) {
  Result<std::unique_ptr<Conn>> conn = Dial(Context::Background(), url, options);
  EXPECT_TRUE(conn.ok()) << conn.error().Message();
  return conn.ok() ? std::move(*conn) : nullptr;
}

TEST(WebSocketTest, HeadersSubprotocolAndMessagesBothWays) {
  std::string seen_auth, seen_protocols, seen_target;
  Server server(
      [&](ServerStream& ws, const http::request<http::string_body>& req) {
        seen_auth = std::string(req[http::field::authorization]);
        seen_protocols = std::string(req[http::field::sec_websocket_protocol]);
        seen_target = std::string(req.target());
        beast::flat_buffer b;
        ws.read(b);  // echo one message, binary
        ws.binary(true);
        ws.write(b.data());
        // One message in three fragments, then a text message.
        ws.write_some(false, net::buffer(std::string("ab")));
        ws.write_some(false, net::buffer(std::string("cd")));
        ws.write_some(true, net::buffer(std::string("ef")));
        ws.text(true);
        ws.write(net::buffer(std::string("text")));
        DrainUntilClose(ws);
      },
      "proto.b");
  DialOptions opts;
  opts.headers.push_back({"Authorization", secret::String("Bearer t0ken")});
  opts.subprotocols = {"proto.a", "proto.b"};
  auto conn = MustDial(server.Url(), opts);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->Subprotocol(), "proto.b");
  // The length is given explicitly so that the leading zero byte is kept. Zero and high bytes show
  // that binary data passes through unchanged.
  std::string payload("\x00\x01\xff", 3);
  ASSERT_FALSE(conn->Send(Context::Background(), payload));
  Result<Message> m = conn->Receive(Context::Background());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, payload);
  m = conn->Receive(Context::Background());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data, "abcdef");
  m = conn->Receive(Context::Background());
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, "text");
  // Close succeeds because DrainUntilClose answers the close frame.
  EXPECT_FALSE(conn->Close(Context::Background()));
  EXPECT_EQ(seen_auth, "Bearer t0ken");
  // The offered subprotocols reach the server joined with ", " in preference order, and the server
  // picked the second one.
  EXPECT_EQ(seen_protocols, "proto.a, proto.b");
  EXPECT_EQ(seen_target, "/x?a=1");
}

TEST(WebSocketTest, ServerCloseWithAndWithoutPayload) {
  struct Case {
    bws::close_reason reason;
    int code;
    std::string text;
  };
  for (const Case& c : {Case{bws::close_reason(bws::close_code::normal, "bye"), 1000, "bye"},
                        Case{bws::close_reason(bws::close_code::none), 1005, ""}}) {
    // The server and the connection are both scoped to one iteration, so each case gets a fresh
    // port and its server thread is joined before the next case starts.
    Server server([&](ServerStream& ws, const auto&) {
      ws.write(net::buffer(std::string("last")));
      ws.close(c.reason);
    });
    auto conn = MustDial(server.Url());
    ASSERT_TRUE(conn);
    Result<Message> m = conn->Receive(Context::Background());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->data, "last");
    m = conn->Receive(Context::Background());
    ASSERT_FALSE(m.ok());
    const auto* closed = As<ClosedByPeer>(m.error());
    ASSERT_NE(closed, nullptr) << m.error().Message();
    EXPECT_EQ(closed->Code(), c.code);
    EXPECT_EQ(closed->Reason(), c.text);
  }
}

TEST(WebSocketTest, OversizedMessageFailsTheConnection) {
  Server server([](ServerStream& ws, const auto&) {
    // Exactly 1024 bytes is still accepted under a limit of 1024, while 1025 bytes fails the next
    // Receive with the message pinned below.
    ws.write(net::buffer(std::string(1024, 'x')));
    ws.write(net::buffer(std::string(1025, 'y')));
    DrainUntilClose(ws);
  });
  DialOptions opts;
  opts.max_message_size = 1024;
  auto conn = MustDial(server.Url(), opts);
  ASSERT_TRUE(conn);
  Result<Message> m = conn->Receive(Context::Background());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data.size(), 1024u);
  m = conn->Receive(Context::Background());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "websocket: message longer than 1024 bytes");
}

TEST(WebSocketTest, CancellationEndsABlockedReceive) {
  Server server([](ServerStream& ws, const auto&) { DrainUntilClose(ws); });
  auto conn = MustDial(server.Url());
  ASSERT_TRUE(conn);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&, c = cancel] {
    // The delay lets Receive block first, so the test covers cancelling a wait that is already
    // running rather than starting with a cancelled ctx.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  Result<Message> m = conn->Receive(ctx);
  canceller.join();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), Canceled()));
}

// A peer that sends its last message and its close frame and then shuts the connection
// without reading (a command that exited without reading its standard input): writes after
// that go nowhere, and do not keep what it sent from being read.
constexpr char kRawClose[] = "\x88\x02\x03\xe8";  // close frame, code 1000, unmasked

// The peer has already closed its socket. Each Send must still report no error, while the pauses
// let the peer's reset arrive between writes. Afterwards, the message and close frame the peer
// sent before leaving must still be readable, in order.
void ExpectTheLastMessageAndCloseAfterRefusedWrites(Conn& conn) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the peer has gone
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(conn.Send(Context::Background(), std::string(1000, 'i')));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the peer's reset comes back
  }
  Result<Message> m = conn.Receive(Context::Background());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->data, "status");
  m = conn.Receive(Context::Background());
  ASSERT_FALSE(m.ok());
  const auto* closed = As<ClosedByPeer>(m.error());
  ASSERT_NE(closed, nullptr) << m.error().Message();
  EXPECT_EQ(closed->Code(), 1000);
}

TEST(WebSocketTest, WritesToAPeerThatLeftDoNotHideWhatItSent) {
  Server server([](ServerStream& ws, const auto&) {
    ws.write(net::buffer(std::string("status")));
    // The close frame goes straight to the socket, bypassing Beast, so the server does not wait
    // for the client's reply before closing.
    net::write(ws.next_layer(), net::buffer(kRawClose, 4));
    ws.next_layer().close();
  });
  auto conn = MustDial(server.Url());
  ASSERT_TRUE(conn);
  ExpectTheLastMessageAndCloseAfterRefusedWrites(*conn);
}

TEST(WebSocketTest, UpgradeRefusalKeepsStatusAndBody) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::thread server([&] {
    tcp::socket socket(ioc);
    acceptor.accept(socket);
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req);
    http::response<http::string_body> res(http::status::internal_server_error, 11);
    res.set(http::field::retry_after, "3");
    res.body() = R"({"kind":"Status","message":"error dialing backend"})";
    res.prepare_payload();
    http::write(socket, res);
  });
  Result<std::unique_ptr<Conn>> conn =
      Dial(Context::Background(),
           "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/", {});
  // The server thread is joined before the checks so it has finished writing and the acceptor
  // outlives it.
  server.join();
  ASSERT_FALSE(conn.ok());
  const auto* rejected = As<UpgradeRejected>(conn.error());
  ASSERT_NE(rejected, nullptr) << conn.error().Message();
  EXPECT_EQ(rejected->Status(), 500);
  EXPECT_EQ(rejected->RetryAfterSeconds(), 3);
  EXPECT_EQ(rejected->Body(), R"({"kind":"Status","message":"error dialing backend"})");
}

// A peer that stays connected but reads nothing never answers pings: keep-alive gives up on
// it. One that reads (and so answers pings) keeps a quiet connection open.
TEST(WebSocketTest, KeepAliveDetectsASilentPeerAndKeepsAnAnsweringOne) {
  // The silent server holds the connection open without reading until release is set. If it
  // returned earlier, its socket would close and Receive would fail with a transport error instead
  // of PeerSilent().
  std::atomic<bool> release{false};
  Server silent([&](ServerStream& ws, const auto&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  DialOptions opts;
  // With a 20 ms interval and the default silence_limit of 3, about 60 ms with nothing received is
  // enough to drop the connection.
  opts.ping_interval = std::chrono::milliseconds(20);
  auto conn = MustDial(silent.Url(), opts);
  ASSERT_TRUE(conn);
  Result<Message> m = conn->Receive(Context::Background());
  release = true;
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), PeerSilent())) << m.error().Message();

  // A pending async_read makes Beast read frames and answer each ping with a pong. The control
  // callback counts the pings, and the script waits for 10 of them. That spans far more than the 3
  // silent intervals, so the connection is only kept alive by the pongs.
  Server answering([](ServerStream& ws, const auto&) {
    int pings = 0;
    ws.control_callback([&](bws::frame_type kind, beast::string_view) {
      if (kind == bws::frame_type::ping) ++pings;
    });
    beast::flat_buffer b;
    ws.async_read(b, [](beast::error_code, std::size_t) {});
    // run_one needs the io_context itself, which is the Server's ioc_ reached through the stream's
    // executor.
    auto& ioc = static_cast<net::io_context&>(ws.get_executor().context());
    while (pings < 10) ioc.run_one();  // pongs are sent meanwhile
    ioc.restart();
    ws.text(true);
    ws.write(net::buffer(std::string("still here")));
    ws.close(bws::close_code::normal);
  });
  conn = MustDial(answering.Url(), opts);
  ASSERT_TRUE(conn);
  m = conn->Receive(Context::Background());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->data, "still here");
}

// A CA and a server certificate for 127.0.0.1 that it signed, in PEM.
struct TestPki {
  // These are PEM strings. key_pem is the server certificate's private key, written unencrypted.
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

TestPki MakePki() {
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
  // Each PEM object is written into a memory BIO and its bytes are copied out before the BIO is
  // freed.
  auto pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  };
  auto make = [](const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                 std::vector<std::pair<const char*, const char*>> exts) {
    Cert cert(X509_new(), X509_free);
    X509_set_version(cert.get(), X509_VERSION_3);
    // The counter is shared by all calls in the process, so every certificate made here gets a
    // distinct serial.
    static long serial = 100;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Validity runs from an hour ago to a day ahead, which tolerates small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    X509_set_pubkey(cert.get(), key);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, signer, cert.get(), nullptr, nullptr, 0);
    for (auto [name, value] : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &v3, name, value);
      // X509_add_ext stores a copy of the extension, so the original is freed right after.
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
    return cert;
  };
  Key ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Cert ca = make("websocket test CA", ca_key.get(), nullptr, nullptr,
                 {{"basicConstraints", "critical,CA:TRUE"}, {"keyUsage", "critical,keyCertSign"}});
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Cert cert = make("127.0.0.1", key.get(), ca.get(), ca_key.get(),
                   {{"subjectAltName", "IP:127.0.0.1"}, {"extendedKeyUsage", "serverAuth"}});
  return {pem([&](BIO* b) { PEM_write_bio_X509(b, ca.get()); }),
          pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); }), pem([&](BIO* b) {
            PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

using TlsServerStream = bws::stream<beast::ssl_stream<tcp::socket>>;

// A TLS server that serves `connections` connections one after another, each with script.
class TlsServer {
 public:
  using Script = std::function<void(TlsServerStream&)>;
  // Connections are accepted one after another, but each runs in its own session thread, so
  // several clients are served at the same time. A failed accept stops accepting, and the outer
  // thread joins all sessions before it ends.
  TlsServer(const TestPki& pki, int connections, Script script)
      : ssl_(net::ssl::context::tls_server),
        acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    // Only the server certificate is loaded. Clients learn the CA through tls.ca_pem.
    ssl_.use_certificate_chain(net::buffer(pki.cert_pem));
    ssl_.use_private_key(net::buffer(pki.key_pem), net::ssl::context::pem);
    thread_ = std::thread([this, connections, script = std::move(script)] {
      std::vector<std::thread> sessions;
      for (int i = 0; i < connections; ++i) {
        tcp::socket socket(ioc_);
        beast::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) break;
        sessions.emplace_back([this, script, socket = std::move(socket)]() mutable {
          try {
            TlsServerStream ws(std::move(socket), ssl_);
            // A failed handshake, such as a client rejecting the certificate, throws and just ends
            // the session.
            ws.next_layer().handshake(net::ssl::stream_base::server);
            ws.accept();
            script(ws);
          } catch (const std::exception&) {
          }
        });
      }
      for (std::thread& t : sessions) t.join();
    });
  }
  ~TlsServer() { thread_.join(); }
  std::string Url() const {
    return "wss://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/tls";
  }

 private:
  net::io_context ioc_;
  net::ssl::context ssl_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// Connections over TLS share one I/O thread: several at once, each with messages far larger
// than a TLS record both ways.
TEST(WebSocketTlsTest, ConnectionsAtOnceCarryLargeMessagesBothWays) {
  const TestPki pki = MakePki();
  constexpr int kConnections = 6;
  // Each of the 6 servers echoes the client's message and then sends 100000 bytes of its own.
  TlsServer server(pki, kConnections, [](TlsServerStream& ws) {
    beast::flat_buffer b;
    ws.read(b);  // echo one message
    ws.binary(true);
    ws.write(b.data());
    ws.write(net::buffer(std::string(100000, 'z')));
    for (;;) ws.read(b);  // until the client's close
  });
  DialOptions opts;
  opts.tls.ca_pem = pki.ca_pem;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back([&, i] {
      auto conn = MustDial(server.Url(), opts);
      if (!conn) return;
      // Payloads of 300000 + i bytes, each filled with a different letter, would expose crossed
      // streams. The largest is 300005 bytes, within the default max_message_size of 1 << 20 =
      // 1048576.
      std::string payload(300000 + i, static_cast<char>('a' + i));
      EXPECT_FALSE(conn->Send(Context::Background(), payload));
      Result<Message> echo = conn->Receive(Context::Background());
      Result<Message> more = conn->Receive(Context::Background());
      // A client counts only if both messages arrived intact, so ok reaches kConnections only when
      // every connection succeeded.
      if (echo.ok() && echo->data == payload && more.ok() && more->data.size() == 100000) ++ok;
      EXPECT_FALSE(conn->Close(Context::Background()));
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(ok, kConnections);
}

TEST(WebSocketTlsTest, WritesToAPeerThatLeftDoNotHideWhatItSent) {
  const TestPki pki = MakePki();
  TlsServer server(pki, 1, [](TlsServerStream& ws) {
    ws.write(net::buffer(std::string("status")));
    net::write(ws.next_layer(), net::buffer(kRawClose, 4));
    // The plain socket beneath the TLS layer is closed directly.
    ws.next_layer().next_layer().close();  // without TLS close_notify, as servers often do
  });
  DialOptions opts;
  opts.tls.ca_pem = pki.ca_pem;
  auto conn = MustDial(server.Url(), opts);
  ASSERT_TRUE(conn);
  ExpectTheLastMessageAndCloseAfterRefusedWrites(*conn);
}

TEST(WebSocketTlsTest, TheServerMustBeTrustedAndNamedRight) {
  const TestPki pki = MakePki();
  // A second MakePki gives a CA that did not sign the server's certificate.
  const TestPki other = MakePki();
  struct Case {
    std::string name;
    std::string ca_pem;
    std::string server_name;
  };
  for (const Case& c :
       {Case{"another CA", other.ca_pem, ""}, Case{"another name", pki.ca_pem, "api.example"}}) {
    // The empty script is never reached, because the server's handshake fails as soon as the
    // client rejects the certificate.
    TlsServer server(pki, 1, [](TlsServerStream&) {});
    DialOptions opts;
    opts.tls.ca_pem = c.ca_pem;
    opts.tls_server_name = c.server_name;
    Result<std::unique_ptr<Conn>> conn = Dial(Context::Background(), server.Url(), opts);
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_NE(conn.error().Message().find("TLS handshake with 127.0.0.1:"), std::string::npos)
        << c.name << ": " << conn.error().Message();
    EXPECT_NE(conn.error().Message().find("certificate verify failed"), std::string::npos)
        << c.name << ": " << conn.error().Message();
  }
}

}  // namespace
}  // namespace quillbay::websocket
