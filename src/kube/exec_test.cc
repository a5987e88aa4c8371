/*
 * Tests Exec and ExecOnce against ExecServer, a loopback server on a thread of its own. For each
 * connection it either writes a fixed HTTP refusal or upgrades to a websocket with the
 * v5.channel.k8s.io subprotocol and runs a per-test script. In the script, every binary message
 * starts with a channel byte: 0 for stdin, 1 for stdout, 2 for stderr, 3 for the status JSON and
 * 255 for a stream close. The tests check the request target and headers, how the streams are
 * routed, how exit codes are decoded, how each way the stream can end maps to an error, ping-based
 * detection of a silent peer, and which refused upgrades are retried, timed by a simulated clock.
 */
#include "kube/exec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "kube/status.h"

namespace quillbay::k8s {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using WS = bws::stream<tcp::socket>;
using Request = http::request<http::string_body>;

// A scripted API server for `connections` exec calls. Each connection is either refused with
// `refusal` (when set) or upgraded with subprotocol v5 and handed to script.
class ExecServer {
 public:
  using Script = std::function<void(WS&, const Request&)>;
  // The acceptor binds port 0 in the initializer list, before the thread starts, so Config() names
  // the chosen port at once. The thread accepts exactly `connections` sockets. Each one's
  // exceptions are swallowed, so a client hang-up ends only that connection.
  ExecServer(Script script, int connections = 1,
             std::optional<http::response<http::string_body>> refusal = std::nullopt)
      : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script), connections, refusal] {
      for (int i = 0; i < connections; ++i) {
        try {
          tcp::socket socket(ioc_);
          acceptor_.accept(socket);
          // Counted right after accept and before the request is read, so a refused attempt also
          // counts.
          ++accepted_;
          beast::flat_buffer buffer;
          Request req;
          http::read(socket, buffer, req);
          if (refusal) {
            // The response is written and the socket closes at the end of the iteration; the
            // script never runs.
            http::write(socket, *refusal);
            continue;
          }
          WS ws(std::move(socket));
          // The handshake response must name the subprotocol, or the client would not accept the
          // upgrade as v5.
          ws.set_option(bws::stream_base::decorator([](bws::response_type& res) {
            res.set(http::field::sec_websocket_protocol, "v5.channel.k8s.io");
          }));
          ws.accept(req);
          ws.binary(true);
          script(ws, req);
        } catch (const std::exception&) {
        }
      }
    });
  }
  // Blocks until all `connections` sockets were accepted, so each test must make exactly that many
  // connections.
  ~ExecServer() { thread_.join(); }
  RestConfig Config() const {
    RestConfig c;
    c.host = "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    c.credentials = StaticCredentials(Credentials{.bearer_token = secret::String("tok")});
    return c;
  }
  int accepted() const { return accepted_; }

 private:
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// One binary message: the channel byte, then the payload.
void Send(WS& ws, char channel, std::string_view data) {
  std::string msg(1, channel);
  msg += data;
  ws.write(net::buffer(msg));
}

// Standard input as the client sends it, up to its close signal on channel 255.
std::string ReadStdin(WS& ws) {
  std::string in;
  for (;;) {
    beast::flat_buffer b;
    ws.read(b);
    std::string m = beast::buffers_to_string(b.data());
    // The two-byte message 255, 0 closes channel 0. The cast is needed because char may be signed,
    // so 255 would not compare equal.
    if (m.size() == 2 && static_cast<unsigned char>(m[0]) == 255 && m[1] == 0) return in;
    // Messages on any other channel are skipped.
    if (!m.empty() && m[0] == 0) in += m.substr(1);
  }
}

// Beast's close sends the close frame, then reads until the client answers with its own close
// frame.
void CloseAndDrain(WS& ws, bws::close_reason reason = bws::close_code::normal) { ws.close(reason); }

class StringSource : public Source {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  // Copies at most buf.size() bytes from pos_; it returns 0 once all data was read, which ends
  // stdin.
  Result<std::size_t> Read(const Context&, std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// A request for container main of pod task-1 in namespace ci, with no streams attached unless the
// test sets them.
ExecRequest Request3(std::vector<std::string> command) {
  return ExecRequest{.ns = "ci", .pod = "task-1", .container = "main", .command = command};
}

TEST(ExecTest, StreamsStdinOutputAndExitCode) {
  // Large enough to cross many websocket messages, and then split at byte 1000 by the server
  // below.
  const std::string input(100 * 1024 + 7, 'z');
  std::string target, auth, protocols;
  ExecServer server([&](WS& ws, const Request& req) {
    target = std::string(req.target());
    auth = std::string(req[http::field::authorization]);
    protocols = std::string(req[http::field::sec_websocket_protocol]);
    std::string in = ReadStdin(ws);
    // Stdout comes back as two messages, so the client must join them in order to equal input.
    Send(ws, 1, in.substr(0, 1000));
    Send(ws, 1, in.substr(1000));
    Send(ws, 2, "warn");
    // A NonZeroExitCode status whose ExitCode cause is "7" must become an ExitCodeError with code
    // 7.
    Send(
        ws, 3,
        R"({"metadata":{},"status":"Failure","message":"command terminated with non-zero exit code","reason":"NonZeroExitCode","details":{"causes":[{"reason":"ExitCode","message":"7"}]}})");
    CloseAndDrain(ws);
  });
  StringSource source(input);
  std::string out, err;
  FuncSink out_sink([&](std::string_view d) {
    out += d;
    return Error();
  });
  FuncSink err_sink([&](std::string_view d) {
    err += d;
    return Error();
  });
  ExecRequest req = Request3({"/bin/sh", "-c", "cat && exit 7"});
  req.stdin_source = &source;
  req.stdout_sink = &out_sink;
  req.stderr_sink = &err_sink;
  Error e = Exec(Context::Background(), server.Config(), req);
  const auto* exit = As<ExitCodeError>(e);
  ASSERT_NE(exit, nullptr) << e.Message();
  EXPECT_EQ(exit->Code(), 7);
  EXPECT_EQ(e.Message(), "command terminated with exit code 7");
  EXPECT_EQ(out, input);
  EXPECT_EQ(err, "warn");
  // Each argv element becomes its own command parameter, percent-encoded: "/" as %2F, space as %20
  // and "&" as %26. Container and the three stream flags follow.
  EXPECT_EQ(
      target,
      "/api/v1/namespaces/ci/pods/task-1/exec?command=%2Fbin%2Fsh&command=-c&command=cat%20%26%"
      "26%20exit%207&container=main&stdin=true&stdout=true&stderr=true");
  EXPECT_EQ(auth, "Bearer tok");
  EXPECT_EQ(protocols, "v5.channel.k8s.io");
}

TEST(ExecTest, EndingsOfTheStream) {
  struct Case {
    std::string name;
    std::function<void(WS&)> end;
    std::string want;  // "" success, else the error text
    bool lost = false;
  };
  const std::vector<Case> cases = {
      {"success status", [](WS& ws) { Send(ws, 3, R"({"status":"Success"})"), CloseAndDrain(ws); },
       ""},
      {"clean close without status", [](WS& ws) { CloseAndDrain(ws); }, ""},
      {"close frame without payload",
       [](WS& ws) { CloseAndDrain(ws, bws::close_reason(bws::close_code::none)); }, ""},
      {"failure status",
       [](WS& ws) {
         Send(ws, 3, R"({"status":"Failure","reason":"InternalError","message":"no such file"})");
         CloseAndDrain(ws);
       },
       "no such file"},
      {"exit code without details",
       [](WS& ws) {
         // NonZeroExitCode needs details carrying the exit code; without them it is a protocol
         // error, not an exit.
         Send(ws, 3, R"({"status":"Failure","reason":"NonZeroExitCode"})");
         CloseAndDrain(ws);
       },
       "error stream protocol error: details must be set"},
      {"status that is not JSON",
       [](WS& ws) {
         Send(ws, 3, "{");
         CloseAndDrain(ws);
       },
       "error stream protocol error: the Status is not a JSON object"},
      {"close with an error code",
       [](WS& ws) { CloseAndDrain(ws, bws::close_reason(bws::close_code::internal_error, "x")); },
       "websocket closed by peer (code 1011: x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecServer server([&](WS& ws, const Request&) { c.end(ws); });
    Error e = ExecOnce(Context::Background(), server.Config(), Request3({"true"}));
    EXPECT_EQ(e.Message(), c.want);
    // None of these endings is a lost connection; only the silent peer below is.
    EXPECT_FALSE(Is(e, ErrConnectionUnexpectedlyTerminated()));
  }
}

TEST(ExecTest, SilentPeerIsALostConnection) {
  std::atomic<bool> release{false};
  // The script never reads, so the client's pings get no pong while the connection stays open.
  ExecServer server([&](WS&, const Request&) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ExecOptions options;
  options.ping_interval = std::chrono::milliseconds(20);
  Error e = ExecOnce(Context::Background(), server.Config(), Request3({"sleep", "1d"}), options);
  // Set only after Exec returned, so the server thread can leave its script and the destructor's
  // join finishes.
  release = true;
  EXPECT_TRUE(Is(e, ErrConnectionUnexpectedlyTerminated())) << e.Message();
}

http::response<http::string_body> Refusal(http::status status, std::string body) {
  // HTTP/1.1 with a JSON Status body; prepare_payload sets Content-Length so the client can read
  // the whole body.
  http::response<http::string_body> res(status, 11);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

TEST(ExecTest, RefusedUpgradesRetriedOnlyWhenTheServerSaysSo) {
  struct Case {
    http::status status;
    std::string body;
    int attempts;
    std::string reason;
  };
  // The 500 InternalError refusal is retried until 7 connections were made; the 403 Forbidden one
  // is not retried.
  const std::vector<Case> cases = {
      {http::status::internal_server_error,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"error dialing backend: dial tcp: i/o timeout","reason":"InternalError","code":500})",
       7, "InternalError"},
      {http::status::forbidden,
       R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"pods \"task-1\" is forbidden","reason":"Forbidden","code":403})",
       1, "Forbidden"},
  };
  for (const Case& c : cases) {
    // No script is needed because every connection is refused.
    ExecServer server(nullptr, c.attempts, Refusal(c.status, c.body));
    SimulatedClock clock;
    ExecOptions options;
    options.clock = &clock;
    // Zero randomness keeps the backoff delays fixed from run to run.
    options.random = [] { return 0.0; };
    std::atomic<bool> done{false};
    std::thread advancer([&] {
      while (!done) {
        // Each time the client waits on a timer, the clock jumps a minute, so its backoff sleeps
        // end at once in real time.
        if (clock.AwaitTimers(1, std::chrono::milliseconds(10)))
          clock.Advance(std::chrono::minutes(1));
      }
    });
    Error e = Exec(Context::Background(), server.Config(), Request3({"true"}), options);
    done = true;
    advancer.join();
    const StatusError* status = AsStatusError(e);
    ASSERT_NE(status, nullptr) << e.Message();
    EXPECT_EQ(status->Reason(), c.reason);
    // ExecServer accepts exactly c.attempts connections, so this count and a finished destructor
    // together confirm the number of tries.
    EXPECT_EQ(server.accepted(), c.attempts);
  }
}

TEST(ExecTest, ServerWithoutV5NamesTheKubernetesVersionNeeded) {
  ExecServer server(
      nullptr, 1,
      Refusal(
          http::status::bad_request,
          R"({"kind":"Status","status":"Failure","message":"unable to upgrade: unsupported subprotocol(s) ['v5.channel.k8s.io']","reason":"BadRequest","code":400})"));
  Error e = ExecOnce(Context::Background(), server.Config(), Request3({"true"}));
  // A 400 naming the unsupported v5 subprotocol must become a message giving the minimum
  // Kubernetes version.
  EXPECT_NE(e.Message().find("Kubernetes 1.30 or later"), std::string::npos) << e.Message();
}

}  // namespace
}  // namespace quillbay::k8s
