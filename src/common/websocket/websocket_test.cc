#include "common/websocket/websocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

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
  explicit Server(Script script, std::string protocol = "")
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script), protocol = std::move(protocol)] {
      try {
        tcp::socket socket(ioc_);
        acceptor_.accept(socket);
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(socket, buffer, req);
        ServerStream ws(std::move(socket));
        ws.set_option(bws::stream_base::decorator([protocol](bws::response_type& res) {
          if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
        }));
        ws.accept(req);
        script(ws, req);
      } catch (const std::exception&) {
      }
    });
  }
  ~Server() { thread_.join(); }
  std::string Url() const {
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
  for (;;) ws.read(b);
}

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
  EXPECT_FALSE(conn->Close(Context::Background()));
  EXPECT_EQ(seen_auth, "Bearer t0ken");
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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  Result<Message> m = conn->Receive(ctx);
  canceller.join();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), Canceled()));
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
  std::atomic<bool> release{false};
  Server silent([&](ServerStream& ws, const auto&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  DialOptions opts;
  opts.ping_interval = std::chrono::milliseconds(20);
  auto conn = MustDial(silent.Url(), opts);
  ASSERT_TRUE(conn);
  Result<Message> m = conn->Receive(Context::Background());
  release = true;
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(Is(m.error(), PeerSilent())) << m.error().Message();

  Server answering([](ServerStream& ws, const auto&) {
    int pings = 0;
    ws.control_callback([&](bws::frame_type kind, beast::string_view) {
      if (kind == bws::frame_type::ping) ++pings;
    });
    beast::flat_buffer b;
    ws.async_read(b, [](beast::error_code, std::size_t) {});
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

}  // namespace
}  // namespace quillbay::websocket
