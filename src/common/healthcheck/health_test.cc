/*
 * Exercises the admin API end to end against a real server on a local port. The fixture builds the
 * API with a 50ms check timeout, serves it on a thread and stops it by cancelling that thread's
 * context. Tests cover the probe reports and their spans, the profiling and symbol routes, the
 * optional metrics route and the single-profile rule. Registration errors are checked through New,
 * and Load is checked for address conflicts and for reporting the listener's gauges while the
 * system runs.
 */
#include "common/healthcheck/health.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "common/httpserver/testing.h"

namespace quillbay::healthcheck {
namespace {

using namespace std::chrono_literals;
using httpserver::testing::Conn;
using httpserver::testing::PortOf;
using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;

// A checker that returns the fixed Checks it was built with.
class Checker final : public system::HealthChecker {
 public:
  explicit Checker(Checks checks) : checks_(std::move(checks)) {}
  Checks HealthChecks() override { return checks_; }

 private:
  Checks checks_;
};

// live defaults to null, so by default the checker contributes a readiness check only.
std::shared_ptr<system::HealthChecker> MakeChecker(std::string name, system::Check ready,
                                                   system::Check live = nullptr) {
  return std::make_shared<Checker>(
      system::HealthChecker::Checks{std::move(name), std::move(ready), std::move(live)});
}

// Serves an API on 127.0.0.1 port 0 until the fixture ends.
class APITest : public ::testing::Test {
 protected:
  void Serve(const std::vector<std::shared_ptr<system::HealthChecker>>& checkers,
             std::shared_ptr<o11y::PrometheusRegistry> metrics = nullptr) {
    // The short 50ms timeout lets a blocking check time out quickly.
    auto api = New(events_.ctx, checkers, 50ms);
    ASSERT_TRUE(api.ok()) << api.error().Message();
    api_ = *api;
    if (metrics) api_->ServeMetrics(metrics);
    auto server = httpserver::New(events_.ctx, "admin", "127.0.0.1:0", api_->Handler());
    ASSERT_TRUE(server.ok());
    server_ = *server;
    auto [ctx, cancel] = WithCancel(events_.ctx);
    stop_ = cancel;
    // Serve is expected to return an empty error when its context is cancelled by TearDown.
    serving_ = std::thread([this, ctx = ctx] { EXPECT_FALSE(server_->Serve(ctx)); });
  }
  void TearDown() override {
    // Guarded by joinable, so an explicit TearDown followed by the fixture's own call stops each
    // server once.
    if (serving_.joinable()) {
      stop_();
      serving_.join();
    }
  }

  httpserver::testing::Events events_;
  std::shared_ptr<API> api_;
  std::shared_ptr<httpserver::HTTPServer> server_;
  CancelFunc stop_;
  std::thread serving_;
};

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this yields the members in the order ToJSON wrote them.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST_F(APITest, ReportsOfHealthyFailingAndSlowChecks) {
  // The liveness registry holds only "disk", which passes; readiness holds "db", which fails, and
  // "queue", which times out.
  Serve({
      MakeChecker("db", [](const Context&) { return Error::New("connection refused"); }),
      MakeChecker("queue",
                  [](const Context& ctx) {
                    // Blocks until the check's context ends at its 50ms deadline, so the result is
                    // marked late.
                    ctx.Wait();  // outlives its timeout
                    return Error();
                  }),
      MakeChecker("disk", nullptr, [](const Context&) { return Error(); }),
  });
  Conn conn(PortOf(server_->Address()));

  auto live = conn.Get("/live");
  EXPECT_EQ(live.status, 200);
  EXPECT_THAT(live.head, ::testing::HasSubstr("Content-Type: application/json"));
  Json body = Json::parse(live.body);
  // With no failures, the "failures" member is left out rather than written empty.
  EXPECT_THAT(Keys(body), ElementsAre("status", "timestamp", "component"));
  EXPECT_EQ(body["status"], "OK");
  EXPECT_TRUE(std::regex_match(
      body["timestamp"].get<std::string>(),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")))
      << body["timestamp"];
  EXPECT_EQ(body["component"], Json({{"name", ""}, {"version", ""}}));

  auto ready = conn.Get("/ready");
  // Both readiness failures are non-skippable, so the status is Unavailable and the code is 503.
  EXPECT_EQ(ready.status, 503);
  body = Json::parse(ready.body);
  EXPECT_THAT(Keys(body), ElementsAre("status", "timestamp", "failures", "component"));
  EXPECT_EQ(body["status"], "Unavailable");
  EXPECT_EQ(body["failures"],
            Json({{"db", "connection refused"}, {"queue", "Timeout during health check"}}));

  auto spans = events_.Await("http-server admin: GET /ready");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["http.status_code"], 503);
  // The span field holds the failures as a JSON string, so it is parsed a second time.
  EXPECT_EQ(Json::parse(spans[0]["app.failures"].get<std::string>())["db"], "connection refused");
}

TEST_F(APITest, NoCheckersMeansOKAndUnknownRoutesAre404) {
  Serve({});
  Conn conn(PortOf(server_->Address()));
  auto ready = conn.Get("/ready");
  // With no checks there are no failures, so the report is OK and served with 200.
  EXPECT_EQ(ready.status, 200);
  EXPECT_THAT(Keys(Json::parse(ready.body)), ElementsAre("status", "timestamp", "component"));
  // Only registered routes answer; "/healthz" is not one.
  EXPECT_EQ(conn.Get("/healthz").status, 404);
}

TEST_F(APITest, ProfilingRoutes) {
  Serve({});
  Conn conn(PortOf(server_->Address()));
  auto cmdline = conn.Get("/debug/pprof/cmdline");
  EXPECT_EQ(cmdline.status, 200);
  // The command line includes the test binary's own name.
  EXPECT_THAT(cmdline.body, ::testing::HasSubstr("healthcheck_test"));
  auto threads = conn.Get("/debug/pprof/threads");
  EXPECT_THAT(threads.body, ::testing::StartsWith("threads: "));
  // The handling thread's own stack is among them.
  EXPECT_THAT(threads.body, ::testing::HasSubstr("CaptureThreadStacks"));
  auto index = conn.Get("/debug/pprof/");
  for (const char* route : {"cmdline", "heap", "profile", "symbol", "threads"}) {
    EXPECT_THAT(index.body, ::testing::HasSubstr(std::string("\n") + route + ": "));
  }

  // The three requests so far (cmdline, threads and the index) share one span name built from the
  // route pattern; the captured prof variable keeps its leading slash.
  auto spans = events_.Await("http-server admin: GET /debug/pprof/*prof", 3);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0]["handler.vars.prof"], "/cmdline");
  EXPECT_EQ(spans[2]["handler.vars.prof"], "/");

  auto heap = conn.Get("/debug/pprof/heap");
  EXPECT_EQ(heap.status, 200);
  EXPECT_THAT(heap.head, ::testing::HasSubstr("Content-Type: application/xml"));
  // The heap route answers the allocator's XML statistics, not a pprof profile.
  EXPECT_THAT(heap.body, ::testing::StartsWith("<malloc version="));
}

// A function of this binary whose address the symbol route names.
__attribute__((noinline)) int KnownSymbolForLookup(int x) { return x * 3 + 1; }

TEST_F(APITest, SymbolLookup) {
  Serve({});
  Conn conn(PortOf(server_->Address()));
  // A GET without addresses answers only the header line.
  EXPECT_EQ(conn.Get("/debug/pprof/symbol").body, "num_symbols: 1\n");

  // The address is formatted with {:#x}, the same format the handler uses in its answer, so the
  // regex below can match it literally.
  const auto pc = reinterpret_cast<uintptr_t>(&KnownSymbolForLookup);
  const std::string hex = fmt::format("{:#x}", pc);
  // Unknown and malformed words are left out; the known address is named once per request.
  const std::string body = "0x1+nonsense+" + hex;
  conn.Send("POST /debug/pprof/symbol HTTP/1.1\r\nHost: t\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
  auto posted = conn.Read();
  EXPECT_EQ(posted.status, 200);
  // Exactly one line follows the header: "0x1" names no function and "nonsense" parses to zero, so
  // both are skipped.
  EXPECT_THAT(posted.body, ::testing::MatchesRegex("num_symbols: 1\n" + hex +
                                                   " [^\n]*KnownSymbolForLookup[^\n]*\n"));
  // The query form, as a browser would send it.
  EXPECT_THAT(conn.Get("/debug/pprof/symbol?" + hex).body,
              ::testing::HasSubstr("KnownSymbolForLookup"));

  conn.Send("POST /debug/pprof/heap HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  // Any POST other than to the symbol route is refused before dispatch.
  EXPECT_EQ(conn.Read().status, 405);
}

// The exposition of a registry, valid for promtool when it is installed; without a registry,
// no route.
TEST_F(APITest, Metrics) {
  // A counter, a timing and a gauge are recorded before serving, so the exposition has content.
  auto registry = std::make_shared<o11y::PrometheusRegistry>();
  (void)registry->Count("claim", 2, {"outcome:claimed", "resource_class:small"}, 1);
  (void)registry->TimeInMilliseconds("handler", 4.5, {"http.route:/ready"}, 1);
  (void)registry->Gauge("gauge.admin_listener.active_connections", 1, {}, 1);
  Serve({}, registry);
  Conn conn(PortOf(server_->Address()));
  auto answer = conn.Get("/metrics");
  ASSERT_EQ(answer.status, 200);
  EXPECT_THAT(answer.head, ::testing::HasSubstr("Content-Type: text/plain; version=0.0.4"));
  // The counter "claim" is rendered with the registry's name prefix and a "_total" suffix, and its
  // tags become labels.
  EXPECT_THAT(answer.body, ::testing::HasSubstr(
                               "\nquillbay_runner_claim_total{outcome=\"claimed\",resource_class="
                               "\"small\"} 2\n"));
  EXPECT_THAT(answer.body, ::testing::HasSubstr("\nprocess_resident_memory_bytes "));
  // The exposition is checked with promtool only when promtool is installed at that path.
  if (access("/usr/bin/promtool", X_OK) == 0) {
    std::string file = ::testing::TempDir() + "/metrics.txt";
    std::ofstream(file, std::ios::binary) << answer.body;
    std::string cmd = "/usr/bin/promtool check metrics < " + file;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << answer.body;
  }

  // Profiling and probes are not metrics.
  TearDown();
  // This second server is built without a registry, so "/metrics" is not routed.
  Serve({});
  EXPECT_EQ(Conn(PortOf(server_->Address())).Get("/metrics").status, 404);
}

// A CPU profile in gperftools' format (read back by google-pprof when it is installed), one at
// a time.
TEST_F(APITest, CpuProfile) {
  Serve({});
  int port = PortOf(server_->Address());
  Conn conn(port);
  auto answer = conn.Get("/debug/pprof/profile?seconds=1");
  ASSERT_EQ(answer.status, 200);
  // At least five pointer-sized words, enough for the binary profile's header.
  ASSERT_GE(answer.body.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[2];
  std::memcpy(header, answer.body.data(), sizeof(header));
  EXPECT_EQ(header[0], 0u);  // the binary profile's header words: 0, 3, ...
  EXPECT_EQ(header[1], 3u);
  // google-pprof reads the profile back against this process's executable, and only runs when it
  // is installed.
  if (access("/usr/bin/google-pprof", X_OK) == 0) {
    std::string file = ::testing::TempDir() + "/cpu.prof";
    std::ofstream(file, std::ios::binary) << answer.body;
    std::string cmd = "/usr/bin/google-pprof --text /proc/" + std::to_string(getpid()) + "/exe " +
                      file + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }

  // While one runs, another is refused: whichever of the two starts first profiles, the other
  // gets 409. Closing the long one's client ends it early.
  Conn first(port);
  // The request is sent without reading its answer, so the two profile requests race.
  first.SendGet("/debug/pprof/profile?seconds=50");
  int second = conn.Get("/debug/pprof/profile?seconds=1").status;
  if (second == 200) {
    EXPECT_EQ(first.Read().status, 409);
  } else {
    EXPECT_EQ(second, 409);
  }
  // Closing the connection ends the request's context, so the 50-second wait returns early and the
  // profiler is released.
  first.Close();
  // 99 seconds is at least the 55-second limit, so the answer is 400 and the profiler is never
  // started.
  EXPECT_EQ(conn.Get("/debug/pprof/profile?seconds=99").status, 400);
}

TEST(NewTest, RegistrationErrors) {
  auto ok = [](const Context&) { return Error(); };
  // Each case pairs a list of checkers with the expected error text, where an empty text means
  // success.
  struct Case {
    std::vector<std::shared_ptr<system::HealthChecker>> checkers;
    std::string error;
  };
  const Case cases[] = {
      {{MakeChecker("db", ok), MakeChecker("db", ok)},
       "failed to create health checks: health check \"db\" is already registered"},
      {{MakeChecker("", ok)},
       "failed to create health checks: health check must have a name to be registered"},
      // The same name in the two registries is fine.
      {{MakeChecker("db", ok), MakeChecker("db", nullptr, ok)}, ""},
  };
  for (const Case& tc : cases) {
    // Uses the default check timeout; only the registration errors matter here.
    auto api = New(Context::Background(), tc.checkers);
    EXPECT_EQ(api.ok() ? "" : api.error().Message(), tc.error);
  }
}

TEST(LoadTest, AddressInUse) {
  system::System sys;
  httpserver::testing::Events events;
  auto first = Load(events.ctx, "127.0.0.1:0", sys);
  ASSERT_TRUE(first.ok());
  // The second Load asks for the port the first already holds, so starting its server fails.
  auto second = Load(events.ctx, (*first)->Address(), sys);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "error starting \"admin\" server");
}

TEST(LoadTest, ServesUnderTheSystemWhichReportsTheListenerGauges) {
  system::System sys;
  httpserver::testing::Events events;
  auto loaded = Load(events.ctx, "127.0.0.1:0", sys);
  ASSERT_TRUE(loaded.ok());
  int port = PortOf((*loaded)->Address());
  const Error done = Error::New("done");
  // Stands in for the termination watcher: ends the run once a probe was answered and the
  // gauges were reported.
  sys.watcher = [&](const Context&, Duration) {
    EXPECT_EQ(Conn(port).Get("/live").status, 200);
    for (int i = 0;
         i < 1000 && events.metrics->calls("gauge.admin_listener.total_connections").empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return done;
  };
  // Run returns the watcher's error, which identifies this sentinel.
  EXPECT_EQ(sys.Run(events.ctx, {}), done);
  std::set<std::string> names;
  for (const auto& call : events.metrics->calls()) {
    // Only gauge calls are collected, so the check below concerns the listener gauges alone.
    if (call.kind == "gauge") names.insert(call.name);
  }
  EXPECT_THAT(names, ::testing::IsSupersetOf({"gauge.admin_listener.number_of_remotes",
                                              "gauge.admin_listener.total_connections",
                                              "gauge.admin_listener.active_connections",
                                              "gauge.admin_listener.max_connections_per_remote",
                                              "gauge.admin_listener.min_connections_per_remote"}));
}

}  // namespace
}  // namespace quillbay::healthcheck
