/*
 * Tests the HTTP server end to end over loopback sockets. The fixture registers handlers on the
 * default router. Start makes a server on a free port and runs Serve on its own thread under a
 * cancellable context. Stop cancels that context, joins the thread and returns what Serve
 * returned. Each test drives requests through testing::Conn, then reads back the spans and handler
 * timings the server wrote through the fixture's Events provider. The last test calls
 * Router::Serve directly, without sockets, to check how patterns match paths.
 */
#include "common/httpserver/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <thread>

#include "common/httpserver/middleware.h"
#include "common/httpserver/testing.h"

namespace quillbay::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::PortOf;

// A server on 127.0.0.1 port 0 with the default router, serving on a thread of the fixture.
class ServerTest : public ::testing::Test {
 protected:
  // Routes must be registered here, before Start hands router_->AsHandler() to New. /wait blocks
  // on the request's context, so tests can watch a client leave or a shutdown deadline pass.
  void SetUp() override {
    router_ = Default(events_.ctx, "test");
    router_->GET("/items/:id", [](Call& c) { c.response.Write(200, "item " + c.Param("id")); });
    router_->GET("/crash", [](Call&) -> void { throw std::runtime_error("boom"); });
    router_->GET("/wait", [this](Call& c) {
      // Returns when the client goes away (or, at the latest, after 10 s).
      entered_ = true;
      c.request->ctx.WaitFor(10s);
    });
  }
  // Runs only when a test left the serving thread running; a test that called Stop has already
  // joined it. A false Error means Serve returned without failing.
  void TearDown() override {
    if (serving_.joinable()) {
      EXPECT_FALSE(Stop()) << "shutdown";
    }
  }

  // Port 0 lets the system pick a free port, read back from Address. A zero grace ends up as ten
  // seconds, as NewRecordsTheBoundAddressAndGrace sees through Grace().
  void Start(Duration grace = {}) {
    auto made = New(events_.ctx, "test", "127.0.0.1:0", router_->AsHandler(), "", grace);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    server_ = *made;
    port_ = PortOf(server_->Address());
    // The serving context is a child of events_.ctx so the server's spans reach the test provider.
    // Cancelling it through stop_ is what makes Serve return.
    auto [ctx, cancel] = WithCancel(events_.ctx);
    stop_ = cancel;
    // serve_err_ is written on the serving thread and read in Stop only after join.
    serving_ = std::thread([this, ctx = ctx] { serve_err_ = server_->Serve(ctx); });
  }
  Error Stop() {
    stop_();
    serving_.join();
    return serve_err_;
  }
  std::map<std::string, double> Gauges() { return server_->Listener()->Gauges(events_.ctx); }

  testing::Events events_;
  std::unique_ptr<Router> router_;
  std::shared_ptr<HTTPServer> server_;
  int port_ = 0;
  CancelFunc stop_;
  std::thread serving_;
  Error serve_err_;
  std::atomic<bool> entered_{false};
};

// Two requests go over one connection; the second matches no route.
TEST_F(ServerTest, EachRequestIsTracedWithItsHttpFields) {
  Start();
  Conn conn(port_);
  auto answer = conn.Get("/items/7?x=1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "item 7");
  EXPECT_EQ(conn.Get("/nope").status, 404);  // same connection: kept alive

  auto spans = events_.Await("http-server test: GET /items/:id");
  ASSERT_EQ(spans.size(), 1u);
  auto& s = spans[0];
  EXPECT_EQ(s["handler.vars.id"], "7");
  EXPECT_EQ(s["meta.type"], "http_server");
  EXPECT_EQ(s["http.server_name"], "test");
  EXPECT_EQ(s["http.route"], "/items/:id");
  EXPECT_EQ(s["http.client_ip"], "127.0.0.1");
  EXPECT_EQ(s["http.method"], "GET");
  EXPECT_EQ(s["http.url"], "/items/7?x=1");
  EXPECT_EQ(s["http.target"], "/items/7");
  EXPECT_EQ(s["http.host"], "test.local");
  EXPECT_EQ(s["http.scheme"], "");
  EXPECT_EQ(s["http.user_agent"], "probe/1");
  // A GET without a body counts as length 0; the answer "item 7" is six bytes.
  EXPECT_EQ(s["http.request_content_length"], 0);
  EXPECT_EQ(s["http.status_code"], 200);
  EXPECT_EQ(s["http.response_content_length"], 6);
  EXPECT_FALSE(s.contains("result"));

  // An unrouted request's span name has nothing after the method.
  auto missing = events_.Await("http-server test: GET ");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["http.status_code"], 404);

  // There is one timing per request, tagged in the order server name, method, route, status.
  auto timings = events_.metrics->calls("handler");
  ASSERT_EQ(timings.size(), 2u);
  EXPECT_EQ(timings[0].kind, "timer");
  EXPECT_THAT(timings[0].tags, ElementsAre("http.server_name:test", "http.method:GET",
                                           "http.route:/items/:id", "http.status_code:200"));
}

TEST_F(ServerTest, TraceHeaderContinuesTheCallersTrace) {
  Start();
  Conn conn(port_);
  const std::string trace = "0af7651916cd43dd8448eb211c03f9a1";
  // The first request carries the caller's trace header and continues that trace and parent. The
  // second carries none, so it starts a new trace with a fresh 32-hex-digit id and no parent.
  conn.Get("/items/1", "X-Honeycomb-Trace: 1;trace_id=" + trace +
                           ",parent_id=b7ad6b7169203331,context=e30=\r\n");
  conn.Get("/items/2");
  auto spans = events_.Await("http-server test: GET /items/:id", 2);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0]["trace.trace_id"], trace);
  EXPECT_EQ(spans[0]["trace.parent_id"], "b7ad6b7169203331");
  EXPECT_NE(spans[1]["trace.trace_id"], trace);
  EXPECT_TRUE(
      std::regex_match(spans[1]["trace.trace_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_FALSE(spans[1].contains("trace.parent_id"));
}

// The exception text is kept on the span as "panic".
TEST_F(ServerTest, CrashingHandlerAnswers500AndTheServerKeepsServing) {
  Start();
  Conn conn(port_);
  EXPECT_EQ(conn.Get("/crash").status, 500);
  EXPECT_EQ(conn.Get("/items/3").status, 200);
  auto spans = events_.Await("http-server test: GET /crash");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["http.status_code"], 500);
  EXPECT_THAT(spans[0].value("panic", ""), HasSubstr("boom"));
  EXPECT_EQ(spans[0]["has_panicked"], "true");
}

// A body whose end cannot be known is refused, and what follows it is not read as a request.
TEST_F(ServerTest, TransferEncodingThatIsNotChunkedIsABadRequest) {
  Start();
  Conn conn(port_);
  // Two pipelined requests go in one write. Because of the gzip Transfer-Encoding, the server
  // answers 400 and must not take the GET as a request.
  conn.Send(
      "POST /items/1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"
      "GET /items/2 HTTP/1.1\r\nHost: h\r\n\r\n");
  testing::Answer answer = conn.Read();
  EXPECT_EQ(answer.status, 400);
  // Status 0 means the connection ended before any further answer.
  EXPECT_EQ(conn.Read().status, 0);  // closed after the answer
}

// Leaving the block destroys conn, closing the socket only after the handler has entered. The
// server records that as 499 both on the span and in the timing's last tag.
TEST_F(ServerTest, ClientThatGoesAwayIsRecordedAs499) {
  Start();
  {
    Conn conn(port_);
    conn.SendGet("/wait");
    while (!entered_) std::this_thread::sleep_for(1ms);
  }
  auto spans = events_.Await("http-server test: GET /wait");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["http.status_code"], 499);
  auto timings = events_.metrics->calls("handler");
  ASSERT_EQ(timings.size(), 1u);
  EXPECT_EQ(timings[0].tags.back(), "http.status_code:499");
}

TEST_F(ServerTest, ListenerCountsConnectionsPerRemoteHost) {
  Start();
  std::map<std::string, double> before = Gauges();
  EXPECT_EQ(before["active_connections"], 0);
  EXPECT_EQ(before["min_connections_per_remote"], 0);
  {
    Conn a1(port_, "127.0.0.1"), a2(port_, "127.0.0.1"), b(port_, "127.0.0.2");
    // An answer on each proves that each was accepted.
    for (Conn* c : {&a1, &a2, &b}) EXPECT_EQ(c->Get("/items/1").status, 200);
    auto g = Gauges();
    EXPECT_EQ(g["number_of_remotes"], 2);
    EXPECT_EQ(g["total_connections"], 3);
    EXPECT_EQ(g["active_connections"], 3);
    EXPECT_EQ(g["max_connections_per_remote"], 2);
    EXPECT_EQ(g["min_connections_per_remote"], 1);
  }
  // Polls for up to ten seconds, since the server notices closed sockets asynchronously.
  for (int i = 0; i < 1000 && Gauges()["active_connections"] > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto after = Gauges();
  EXPECT_EQ(after["number_of_remotes"], 0);
  // total_connections is cumulative, so it stays 3 after all have closed.
  EXPECT_EQ(after["total_connections"], 3);
  EXPECT_EQ(after["active_connections"], 0);
  EXPECT_EQ(after["max_connections_per_remote"], 0);
  EXPECT_EQ(after["min_connections_per_remote"], 0);
  EXPECT_EQ(server_->Listener()->MetricName(), "test-listener");
}

TEST_F(ServerTest, AddressInUseFailsNewAndLoad) {
  Start();
  // This binds the exact host:port already held by the running server.
  auto again = New(events_.ctx, "test", server_->Address(), router_->AsHandler());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(),
            "listen tcp " + server_->Address() + ": bind: address already in use");

  system::System sys;
  // Load reports only the server name in its error. The bind failure appears in its new-server
  // span.
  auto loaded = Load(events_.ctx, sys, "admin", server_->Address(), router_->AsHandler());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().Message(), "error starting \"admin\" server");
  auto spans = events_.Await("server: new-server admin");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["result"], "error");
  EXPECT_THAT(spans[0].value("error", ""), HasSubstr("address already in use"));
}

TEST_F(ServerTest, NewRecordsTheBoundAddressAndGrace) {
  Start();
  auto spans = events_.Await("server: new-server test");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["app.server_name"], "test");
  EXPECT_EQ(spans[0]["app.network"], "tcp");
  EXPECT_EQ(spans[0]["app.address"], server_->Address());
  EXPECT_NE(PortOf(server_->Address()), 0);
  EXPECT_EQ(server_->Grace(), 10s);
}

// The handler spins until release, so the request is still in progress when shutdown starts.
TEST_F(ServerTest, ShutdownLetsARequestInProgressFinish) {
  std::atomic<bool> release{false};
  router_->GET("/slow", [&](Call& c) {
    entered_ = true;
    while (!release) std::this_thread::sleep_for(1ms);
    c.response.Write(200, "done");
  });
  Start();
  Conn conn(port_);
  conn.SendGet("/slow");
  while (!entered_) std::this_thread::sleep_for(1ms);
  Conn idle(port_);
  EXPECT_EQ(idle.Get("/items/1").status, 200);
  // Cancels serving without joining, so the test can check connections while shutdown waits.
  stop_();
  EXPECT_TRUE(idle.Closed());  // idle connections close at once
  // Only now does the slow handler finish; its answer must still arrive on the open connection.
  release = true;
  auto answer = conn.Read();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "done");
  EXPECT_FALSE(Stop());
}

// With a 50 ms grace and a /wait handler that answers only when its context ends, shutdown runs
// past its deadline.
TEST_F(ServerTest, ShutdownPastTheGraceFails) {
  Start(50ms);
  Conn conn(port_);
  conn.SendGet("/wait");  // answers only when its context ends
  while (!entered_) std::this_thread::sleep_for(1ms);
  Error err = Stop();
  EXPECT_EQ(err.Message(), "server shutdown failed: context deadline exceeded");
}

TEST(RouterTest, MatchesPatterns) {
  struct Case {
    std::string pattern, path;
    int status;
    std::string param;
  };
  const Case cases[] = {
      {"/live", "/live", 200, ""},
      {"/live", "/live/", 404, ""},
      {"/live", "/lives", 404, ""},
      {"/a/:id", "/a/42", 200, "42"},
      {"/a/:id", "/a/", 404, ""},
      {"/a/:id", "/a/4/2", 404, ""},
      {"/a/:id", "/a/x%2Fy", 200, "x%2Fy"},  // the raw path is matched
      {"/d/p/*prof", "/d/p/cmdline", 200, "/cmdline"},
      {"/d/p/*prof", "/d/p/", 200, "/"},
      {"/d/p/*prof", "/d/p/x/y", 200, "/x/y"},
      {"/d/p/*prof", "/d/q/x", 404, ""},
  };
  for (const Case& tc : cases) {
    Router r;
    // The handler echoes the first parameter's value, or an empty body for a pattern with none.
    r.GET(tc.pattern,
          [](Call& c) { c.response.Write(200, c.Params().empty() ? "" : c.Params()[0].second); });
    Request req;
    req.method = "GET";
    req.path = tc.path;
    Response resp;
    // Serve is called on a bare Request with only method and path set, with no socket or context.
    r.Serve(req, resp);
    EXPECT_EQ(resp.Status(), tc.status) << tc.pattern << " " << tc.path;
    if (tc.status == 200) {
      EXPECT_EQ(resp.body, tc.param) << tc.pattern << " " << tc.path;
    }
  }
}

}  // namespace
}  // namespace quillbay::httpserver
