/*
 * Tests the HTTP client against a scripted local TLS test server: retries and the back-off
 * schedule, the pause after 429, status handling and decoders, request checks, header precedence
 * and body encoding, connection tracing and proxy choice from the environment. Each test builds a
 * client from BaseConfig, scripts the server's answers for a path and calls through a context that
 * carries a recording provider. It then inspects the requests the server recorded and the spans
 * and metric calls the provider recorded. Tests that depend on time put a SimulatedClock in the
 * config and move it by hand, so no test really sleeps.
 */
#include "common/httpclient/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/httpclient/json.h"
#include "common/httpclient/metrics.h"
#include "common/httpclient/test_server.h"
#include "common/o11y/testing.h"
#include "common/proxy.h"

namespace quillbay::httpclient {
namespace {

using namespace std::chrono_literals;
using o11y::testing::RecordedSpan;
using o11y::testing::RecordingProvider;
using testing::Answer;

// Each test gets its own recording provider and a ctx that carries it, so the spans and metric
// calls checked belong to that test alone.
class ClientTest : public testing::TestServerSuite {
 protected:
  // Points the client at the test server and trusts its CA file; the name "runner" shows up in
  // attempt span names and in the metric tags checked below.
  Config BaseConfig() {
    Config c;
    c.name = "runner";
    c.base_url = server().BaseURL();
    c.ca_file = server().CAFile();
    return c;
  }
  // Attempt spans are named "httpclient: runner <route>", so this returns every recorded attempt
  // for one route, in the order the provider recorded them.
  std::vector<RecordedSpan> Attempts(const std::string& route) {
    return provider->SpansNamed("httpclient: runner " + route);
  }

  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
  Context ctx = o11y::WithProvider(Context::Background(), provider);
};

TEST_F(ClientTest, ServerErrorIsRetriedAndTheNextAttemptIsMarked) {
  // The server answers requests to the path in script order: first 503, then 200 with a body.
  server().Script("/api/v3/runner/claim", {{.status = 503}, {.status = 200, .body = R"({"n":7})"}});
  auto client = New(BaseConfig());
  nlohmann::json got;
  Error err = client->Call(ctx, NewRequest("POST", "/api/v3/runner/claim", JSONDecoder(&got)));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got["n"], 7);
  auto spans = Attempts("/api/v3/runner/claim");
  ASSERT_EQ(spans.size(), 2u);
  // The first attempt is not a retry and carries the 503 that caused the second one; only the
  // second attempt has http.retry true.
  EXPECT_EQ(spans[0].Text("http.attempt"), "1");
  EXPECT_EQ(spans[0].Text("http.retry"), "false");
  EXPECT_EQ(spans[0].Text("result"), "success");  // an attempt that will be retried: a warning
  EXPECT_EQ(spans[0].Text("http.status_code"), "503");
  EXPECT_EQ(spans[1].Text("http.attempt"), "2");
  EXPECT_EQ(spans[1].Text("http.retry"), "true");
  EXPECT_EQ(spans[1].Text("http.url"), server().BaseURL() + "/api/v3/runner/claim");
  // There is one metric call per attempt; the second carries the final status 200 and the retry
  // flag.
  auto calls = provider->metrics.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].name, "httpclient");
  EXPECT_EQ(calls[1].tags, (std::vector<std::string>{
                               "http.client_name:runner", "http.route:/api/v3/runner/claim",
                               "http.method:POST", "http.status_code:200", "http.retry:true"}));
}

TEST_F(ClientTest, RetryWaitsGrowUntilTheBudgetIsSpent) {
  SimulatedClock clock;
  Config config = BaseConfig();
  config.clock = &clock;
  // With random fixed at 0, each wait is exactly c / 2, so the schedule can be computed exactly
  // below.
  config.random = [] { return 0.0; };  // the low end of each jitter range: half the interval
  config.back_off_max_elapsed_time = 5min;
  auto client = New(config);
  // The waits the schedule must produce: c starts at 50ms, grows by 1.5 up to 60s.
  std::vector<Duration> waits;
  Duration elapsed{0};
  // Worked trace: c = 50ms waits 25ms, then c = 75ms waits 37.5ms, then 112.5ms waits 56.25ms.
  // Once c reaches 40s it is set to 60s, so the waits settle at 30s. The loop stops before the
  // total would pass the 5min budget.
  for (int64_t c = 50'000'000;;) {  // nanoseconds
    const Duration wait{c / 2};
    if (elapsed + wait > 5min) break;
    waits.push_back(wait);
    elapsed += wait;
    c = c >= 40'000'000'000 ? 60'000'000'000 : static_cast<int64_t>(static_cast<double>(c) * 1.5);
  }
  // One more 500 than there are waits, because the last attempt comes after the last wait and the
  // spent budget allows no further wait.
  server().Script("/flaky", std::vector<Answer>(waits.size() + 1, Answer{.status = 500}));

  Error err;
  // The call blocks on the simulated clock's timers, so it runs on its own thread while this
  // thread moves the clock.
  std::thread call([&] { err = client->Call(ctx, NewRequest("GET", "/flaky")); });
  for (Duration wait : waits) {
    // For each wait, first wait until the client has armed one timer. Then move 1ns short of the
    // wait and check that the timer is still pending. The last nanosecond then fires it, which
    // proves the wait was not shorter.
    ASSERT_TRUE(clock.AwaitTimers(1));
    clock.Advance(wait - 1ns);
    EXPECT_EQ(clock.PendingTimers(), 1u) << "waited less than " << wait.count() << "ns";
    clock.Advance(1ns);
  }
  call.join();
  const auto* http = As<HTTPError>(err);
  ASSERT_NE(http, nullptr) << err.Message();
  // Every scripted 500 was tried: one attempt per wait plus the first.
  EXPECT_EQ(http->attempts(), static_cast<int>(waits.size() + 1));
  EXPECT_TRUE(http->done_retrying());
  EXPECT_EQ(server().Requests().size(), waits.size() + 1);
  EXPECT_GT(waits.back(), 29s);  // reached the cap of 60s (half of it at this jitter)
}

TEST_F(ClientTest, TooManyRequestsStopsCallsForTenSeconds) {
  // Runs once with defaults and once with no_rate_limit_backoff. In both runs a 429 is returned at
  // once without a retry.
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "NoRateLimitBackoff" : "default");
    // Reset clears the script and the recorded requests, so counts start at zero in each run.
    server().Reset();
    SimulatedClock clock;
    Config config = BaseConfig();
    config.clock = &clock;
    config.no_rate_limit_backoff = disabled;
    auto client = New(config);
    server().Script("/claim", {{.status = 429}});
    Error err = client->Call(ctx, NewRequest("POST", "/claim"));
    EXPECT_TRUE(HasStatusCode(err, {429})) << err.Message();
    EXPECT_EQ(server().Requests().size(), 1u);

    // Nine seconds of monotonic time have passed, one short of the pause.
    clock.Advance(9s);
    clock.SetWallTime(clock.Now() + 24h);  // wall-clock steps neither end the pause early...
    err = client->Call(ctx, NewRequest("POST", "/claim"));
    if (disabled) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(server().Requests().size(), 2u);
    } else {
      // While paused, the call fails at once with this error and sends nothing.
      EXPECT_EQ(err, ErrServerRequestedExplicitBackoff());
      EXPECT_EQ(server().Requests().size(), 1u);
      clock.SetWallTime(clock.Now() - 48h);  // ...nor make it last
      // Ten seconds after the 429 the pause is over. Stepping the wall clock by plus 24h and then
      // minus 48h did not change this, so the pause is measured on the monotonic clock.
      clock.Advance(1s);
      EXPECT_FALSE(client->Call(ctx, NewRequest("POST", "/claim")));
      EXPECT_EQ(server().Requests().size(), 2u);
    }
  }
}

// Each status maps to the expected error message and to the result on the caller's own span. 404
// and 403 leave the caller "success" because those finished errors count as warnings, while 400
// and 302 mark it "error". A 302 is returned as a plain error after one request.
TEST_F(ClientTest, StatusOutcomes) {
  struct Case {
    int status;
    std::string message;  // of the returned error; empty: success
    std::string caller_result;
  };
  const std::vector<Case> cases = {
      {200, "", "success"},
      {204, "no content", "success"},
      {404, "the response from GET /things was 404 (Not Found) (1 attempts)", "success"},
      {403, "the response from GET /things was 403 (Forbidden) (1 attempts)", "success"},
      {400, "the response from GET /things was 400 (Bad Request) (1 attempts)", "error"},
      {302, "the response from GET /things was 302 (Found) (1 attempts)", "error"},
  };
  auto client = New(BaseConfig());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server().Reset();
    server().Script("/things", {{.status = c.status, .body = "{}"}});
    // Counts SuccessDecoder runs: it runs once on 200 and never otherwise, not even on 204, which
    // returns a "no content" error instead.
    int success_decoded = 0;
    auto [call_ctx, span] = o11y::StartSpan(ctx, "test: call");
    Error err = client->Call(call_ctx, NewRequest("GET", "/things", SuccessDecoder([&](auto) {
                                                    ++success_decoded;
                                                    return Error();
                                                  })));
    // End records err on the caller span, which sets that span's result field that is checked
    // below.
    o11y::End(span, &err);
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_EQ(success_decoded, c.message.empty() ? 1 : 0);
    EXPECT_EQ(IsNoContent(err), c.status == 204);
    // Only statuses of 300 or above produce a status error; 204 does not count as one.
    EXPECT_EQ(HasStatusCode(err, {c.status}), c.status >= 300);
    EXPECT_EQ(server().Requests().size(), 1u);
    auto caller = provider->SpansNamed("test: call").back();
    EXPECT_EQ(caller.Text("result"), c.caller_result);
    // Every attempt with an unwanted status is a warning on its own span.
    EXPECT_EQ(Attempts("/things").back().Text("result"), "success");
  }
}

TEST_F(ClientTest, StatusDecoderRunsOnFailureAndItsErrorIsRecorded) {
  server().Script("/things", {{.status = 404, .body = "not json"}});
  auto client = New(BaseConfig());
  std::string seen;
  // A decoder bound to 404 gets the raw failure body. Its own error does not replace the status
  // error; it is only recorded on the attempt span.
  Error err = client->Call(ctx, NewRequest("GET", "/things", Decoder(404, [&](std::string_view b) {
                                             seen = b;
                                             return Error::New("bad 404 body");
                                           })));
  EXPECT_TRUE(HasStatusCode(err, {404}));
  EXPECT_EQ(seen, "not json");
  EXPECT_EQ(Attempts("/things").at(0).Text("fail_decoder_error"), "bad 404 body");
}

TEST_F(ClientTest, UndecodableSuccessIsNotRetried) {
  // The body is cut-off JSON. The decode error comes back as it is, after a single request, so a
  // failed decode is not retried.
  server().Script("/things", {{.status = 200, .body = "[1, 2"}});
  auto client = New(BaseConfig());
  std::map<std::string, int> target;
  Error err = client->Call(ctx, NewRequest("GET", "/things", JSONDecoder(&target)));
  EXPECT_TRUE(err.Message().starts_with("decoder: failed to unmarshal: ")) << err.Message();
  EXPECT_EQ(server().Requests().size(), 1u);
}

// Both checks run before any attempt span or network request exists. Setting allow_get_with_body
// lets the same GET through, and its JSON body goes out with a trailing newline.
TEST_F(ClientTest, InvalidRequestsNeverReachTheNetwork) {
  auto client = New(BaseConfig());
  Request get = NewRequest("GET", "/things", Body(nlohmann::json{{"a", 1}}));
  EXPECT_EQ(client->Call(ctx, get).Message(), "cannot have GET request with body or raw body");
  Request both = NewRequest("POST", "/things", Body(nlohmann::json(1)), RawBody("x"));
  EXPECT_EQ(client->Call(ctx, both).Message(), "cannot have both body and raw body be set");
  EXPECT_TRUE(server().Requests().empty());
  EXPECT_TRUE(provider->Spans().empty());
  get.allow_get_with_body = true;
  EXPECT_FALSE(client->Call(ctx, get));
  EXPECT_EQ(server().Requests().at(0).body, "{\"a\":1}\n");
}

TEST_F(ClientTest, HeadersCredentialAndBody) {
  struct Case {
    std::string auth_header;
    std::string token;
    std::string expect_authorization;
    std::string expect_custom;
  };
  // The default header is Authorization with "Bearer <token>". A custom auth_header carries the
  // bare token instead. An empty token sends neither header. "<absent>" is what Header returns for
  // a missing header.
  const std::vector<Case> cases = {
      {"", "tok-123", "Bearer tok-123", "<absent>"},
      {"X-Runner-Token", "tok-123", "<absent>", "tok-123"},
      {"", "", "<absent>", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth_header + "/" + c.token);
    server().Reset();
    Config config = BaseConfig();
    config.auth_header = c.auth_header;
    config.auth_token = secret::String(c.token);
    auto client = New(config);
    ASSERT_FALSE(client->Call(ctx, NewRequest("GET", "/h")));
    auto req = server().Requests().at(0);
    EXPECT_EQ(req.Header("Authorization"), c.expect_authorization);
    EXPECT_EQ(req.Header("X-Runner-Token"), c.expect_custom);
    EXPECT_EQ(req.Header("Accept"), "<absent>");  // nothing of libcurl's own
    EXPECT_EQ(req.Header("User-Agent"), "<absent>");
  }

  // Later sources win: credential < client headers < request headers < Accept < Content-Type.
  server().Reset();
  Config config = BaseConfig();
  config.auth_token = secret::String("tok-123");
  config.user_agent = "client-agent/1";
  config.accept_type = "application/json";
  auto client = New(config);
  // The request's lowercase "user-agent" replaces config.user_agent, so header names match without
  // regard to case. The request's Accept loses to config.accept_type, and its Content-Type loses
  // to the JSON body's type.
  ASSERT_FALSE(client->Call(
      ctx,
      NewRequest("POST", "/api/v2/step/start", Header("user-agent", "request-agent/2"),
                 Header("Accept", "text/plain"), Header("Content-Type", "text/plain"),
                 QueryParams({{"b", "x y&z"}, {"a", "1"}}), Body(nlohmann::json{{"s", "<a>&"}}))));
  auto req = server().Requests().at(0);
  // Query parameters are sorted by key and form-encoded: the space becomes '+' and '&' becomes
  // %26.
  EXPECT_EQ(req.path, "/api/v2/step/start?a=1&b=x+y%26z");
  EXPECT_EQ(req.Header("User-Agent"), "request-agent/2");
  EXPECT_EQ(req.Header("Accept"), "application/json");
  EXPECT_EQ(req.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(req.body, "{\"s\":\"\\u003ca\\u003e\\u0026\"}\n");
  // The token appears in no span field.
  for (const auto& span : provider->Spans()) {
    for (const auto& [key, value] : span.fields) {
      EXPECT_EQ(value.ToString().find("tok-123"), std::string::npos) << key;
    }
  }
  EXPECT_EQ(Attempts("/api/v2/step/start").at(0).Text("http.user_agent"), "request-agent/2");
}

TEST_F(ClientTest, TransportFailureIsReportedAsDoError) {
  Config config = BaseConfig();
  // A connection to port 1 is refused. NoRetry keeps this to one attempt, whose span is marked
  // "error".
  config.base_url = "https://127.0.0.1:1";  // nothing listens on port 1
  auto client = New(config);
  Error err = client->Call(ctx, NewRequest("GET", "/x", NoRetry()));
  EXPECT_TRUE(err.Message().starts_with("httpclient do: ")) << err.Message();
  EXPECT_EQ(Attempts("/x").at(0).Text("result"), "error");
}

TEST_F(ClientTest, TracerReportsFreshThenReusedConnection) {
  Config config = BaseConfig();
  // Keeps the server's port but uses the name "localhost", so the first connection needs a DNS
  // lookup.
  config.base_url =
      "https://localhost:" + server().BaseURL().substr(server().BaseURL().rfind(':') + 1);
  config.tracer = Metrics::New(ctx);
  auto client = New(config);
  ASSERT_FALSE(client->Call(ctx, NewRequest("GET", "/api/v3/runner/claim")));
  ASSERT_FALSE(client->Call(ctx, NewRequest("GET", "/api/v3/runner/claim")));
  auto spans = Attempts("/api/v3/runner/claim");
  ASSERT_EQ(spans.size(), 2u);
  // The first call opens a new connection and reports lookup, connect, TLS and request timings.
  const auto& fresh = spans[0];
  for (const char* key : {"app.req.con_dns", "app.req.con_new", "app.req.con_tls",
                          "app.req.con_wait", "app.req.wrote_request", "app.req.first_byte"}) {
    EXPECT_TRUE(fresh.Has(key)) << key;
  }
  EXPECT_EQ(fresh.Text("app.req.con_reused"), "false");
  EXPECT_EQ(fresh.Text("app.req.con_idle"), "false");
  // The second call reuses the pooled connection, so it has no new-connection or TLS fields and
  // reports that the connection was idle.
  const auto& reused = spans[1];
  EXPECT_EQ(reused.Text("app.req.con_reused"), "true");
  EXPECT_EQ(reused.Text("app.req.con_idle"), "true");
  EXPECT_EQ(reused.Text("app.req.con_starved"), "false");
  EXPECT_FALSE(reused.Has("app.req.con_new"));
  EXPECT_FALSE(reused.Has("app.req.con_tls"));

  // Groups metric calls by name. Connection events (dns, new, tls, idle) happen once across both
  // calls, while per-request timings happen once per call.
  std::map<std::string, std::vector<std::vector<std::string>>> by_name;
  for (const auto& call : provider->metrics.calls()) by_name[call.name].push_back(call.tags);
  for (const char* name :
       {"httpclient.con.dns", "httpclient.con.new", "httpclient.con.tls", "httpclient.con.idle"}) {
    EXPECT_EQ(by_name[name].size(), 1u) << name;
  }
  EXPECT_EQ(by_name["httpclient.con.wait"].size(), 2u);
  EXPECT_EQ(by_name["httpclient.req.wrote"].size(), 2u);
  EXPECT_EQ(by_name["httpclient.req.first_byte"].size(), 2u);
  const std::string host = config.base_url.substr(8);
  EXPECT_EQ(
      by_name["httpclient.con.wait"][1],
      (std::vector<std::string>{"client:runner", "route:/api/v3/runner/claim", "host:" + host,
                                "reused:true", "starved:false", "idle:true", "delayed:false"}));
  EXPECT_EQ(by_name["httpclient.con.idle"][0],
            (std::vector<std::string>{"client:runner", "route:/api/v3/runner/claim"}));
}

// The server's own base URL uses an address literal, so a new connection is reported without any
// lookup.
TEST_F(ClientTest, AddressLiteralHasNoLookup) {
  Config config = BaseConfig();
  config.tracer = Metrics::New(ctx);
  auto client = New(config);
  ASSERT_FALSE(client->Call(ctx, NewRequest("GET", "/x")));
  auto span = Attempts("/x").at(0);
  EXPECT_TRUE(span.Has("app.req.con_new"));
  EXPECT_FALSE(span.Has("app.req.con_dns"));
}

TEST_F(ClientTest, HttpsProxyFromTheEnvironment) {
  // Clears both no_proxy spellings so the local address is not exempt from the proxy. The variable
  // is unset before the asserts, so a failing check cannot leave it set for later tests.
  for (const char* name : {"no_proxy", "NO_PROXY"}) unsetenv(name);
  setenv("HTTPS_PROXY", server().ProxyURL().c_str(), 1);
  auto client = New(BaseConfig());
  Error err = client->Call(ctx, NewRequest("GET", "/via-proxy"));
  unsetenv("HTTPS_PROXY");
  ASSERT_FALSE(err) << err.Message();
  // A single CONNECT tunnel went through the proxy, and the server still saw the plain path.
  EXPECT_EQ(server().ProxyConnects(), 1);
  EXPECT_EQ(server().Requests().at(0).path, "/via-proxy");
}

// proxy::ProxyFor must take the way libcurl takes, so that Beast connections go out like the
// HTTP client. Each case sets the variables, asks ProxyFor, and watches where libcurl went:
// straight to the server, through the live test proxy, or to a dead proxy (and failed).
TEST_F(ClientTest, ProxyForDecidesAsLibcurlDoes) {
  const std::string live = server().ProxyURL();
  const std::string dead = "http://127.0.0.1:1";
  const std::string port = std::to_string(server().Port());
  const std::string proxy_port = live.substr(live.rfind(':') + 1);
  // Way indexes the want table below, so its order must match {nullopt, live, dead}.
  enum Way { kDirect, kLive, kDead };
  // The table holds these rules. For https, a lowercase variable wins over uppercase, an empty one
  // falls through, ALL_PROXY is the fallback and http_proxy is ignored; a scheme-less proxy works.
  // A non-empty no_proxy hides NO_PROXY. Entries may be split by commas or spaces, never
  // semicolons. "*" bypasses only when alone. CIDR ranges match addresses. Names match exactly
  // with dots trimmed and any case. An entry with a port never matches.
  struct Case {
    const char* host;
    std::vector<std::pair<const char*, std::string>> env;
    Way way;
  } cases[] = {
      {"127.0.0.1", {}, kDirect},
      {"127.0.0.1", {{"HTTPS_PROXY", live}}, kLive},
      {"127.0.0.1", {{"https_proxy", live}, {"HTTPS_PROXY", dead}}, kLive},
      {"127.0.0.1", {{"https_proxy", ""}, {"HTTPS_PROXY", live}}, kLive},
      {"127.0.0.1", {{"http_proxy", dead}, {"HTTP_PROXY", dead}}, kDirect},
      {"127.0.0.1", {{"ALL_PROXY", live}}, kLive},
      {"127.0.0.1", {{"all_proxy", live}, {"ALL_PROXY", dead}}, kLive},
      {"127.0.0.1", {{"HTTPS_PROXY", live}, {"all_proxy", dead}}, kLive},
      {"127.0.0.1", {{"HTTPS_PROXY", "127.0.0.1:" + proxy_port}}, kLive},
      {"127.0.0.1", {{"HTTPS_PROXY", dead}, {"NO_PROXY", "127.0.0.1"}}, kDirect},
      {"127.0.0.1",
       {{"HTTPS_PROXY", dead}, {"no_proxy", "a.example"}, {"NO_PROXY", "127.0.0.1"}},
       kDead},
      {"127.0.0.1", {{"HTTPS_PROXY", dead}, {"no_proxy", ""}, {"NO_PROXY", "127.0.0.1"}}, kDirect},
      {"127.0.0.1", {{"ALL_PROXY", dead}, {"no_proxy", "*"}}, kDirect},
      {"127.0.0.1", {{"HTTPS_PROXY", dead}, {"no_proxy", "*,a.example"}}, kDead},
      {"127.0.0.1", {{"HTTPS_PROXY", dead}, {"no_proxy", "127.0.0.0/8"}}, kDirect},
      {"127.0.0.1", {{"HTTPS_PROXY", dead}, {"no_proxy", "127.0.1.0/24"}}, kDead},
      {"127.0.0.1", {{"HTTPS_PROXY", dead}, {"no_proxy", "127.0.0.2/0"}}, kDead},
      {"127.0.0.1", {{"HTTPS_PROXY", dead}, {"no_proxy", "127.0.0.1:" + port}}, kDead},
      {"127.0.0.1", {{"HTTPS_PROXY", dead}, {"no_proxy", "a.example 127.0.0.1"}}, kDirect},
      {"127.0.0.1", {{"HTTPS_PROXY", dead}, {"no_proxy", "a.example,,127.0.0.1,"}}, kDirect},
      {"127.0.0.1", {{"HTTPS_PROXY", dead}, {"no_proxy", "a.example;127.0.0.1"}}, kDead},
      {"localhost", {{"HTTPS_PROXY", dead}, {"no_proxy", "localhost"}}, kDirect},
      {"localhost", {{"HTTPS_PROXY", dead}, {"no_proxy", ".LOCALHOST."}}, kDirect},
      {"localhost", {{"HTTPS_PROXY", dead}, {"no_proxy", "calhost"}}, kDead},
      {"localhost", {{"HTTPS_PROXY", dead}, {"no_proxy", "sub.localhost"}}, kDead},
      {"localhost", {{"HTTPS_PROXY", dead}, {"no_proxy", "127.0.0.1"}}, kDead},
      {"localhost", {{"HTTPS_PROXY", dead}, {"no_proxy", "localhost:" + port}}, kDead},
  };
  for (const Case& tc : cases) {
    std::string label = tc.host;
    for (const auto& [name, value] : tc.env) label += fmt::format(" {}={}", name, value);
    SCOPED_TRACE(label);
    // Proxy variables from the previous case would otherwise decide this one.
    testing::ClearProxyEnvironment();
    for (const auto& [name, value] : tc.env) setenv(name, value.c_str(), 1);
    const std::string url = fmt::format("https://{}:{}/p", tc.host, port);

    // FromProcess reads the environment as it is now, the same variables libcurl reads.
    const std::optional<std::string> decided = proxy::ProxyFor(url, proxy::FromProcess());
    const std::optional<std::string> want[] = {std::nullopt, live, dead};
    EXPECT_EQ(decided, want[tc.way]);

    server().Reset();
    // Uses a bare curl transport, not the client, so libcurl's own proxy handling alone decides
    // the route.
    auto transport = NewCurlTransport({.ca_file = server().CAFile()});
    auto answer = transport->RoundTrip(ctx, {.method = "GET", .url = url}, nullptr);
    // Nothing listens on the dead proxy, so a failure means libcurl went there. Otherwise one
    // proxy connect means the live proxy, and none means a direct connection.
    const Way went = !answer.ok() ? kDead : server().ProxyConnects() == 1 ? kLive : kDirect;
    EXPECT_EQ(went, tc.way) << (answer.ok() ? "" : answer.error().Message());
  }
  // Leaves no proxy variables behind for later tests.
  testing::ClearProxyEnvironment();
}

TEST(HTTPErrorTest, WarningOnlyWhileRetryingOrForClientAuthAndMissing) {
  // While retries remain, every status is a warning. Once retrying is done, only 401 through 404
  // stay warnings.
  for (int code : {400, 401, 402, 403, 404, 409, 429, 500, 503}) {
    SCOPED_TRACE(code);
    Error retrying = Error::Make<HTTPError>("GET", "/r", code, 1, false);
    Error done = Error::Make<HTTPError>("GET", "/r", code, 1, true);
    EXPECT_TRUE(o11y::IsWarning(retrying));
    EXPECT_EQ(o11y::IsWarning(done), code >= 401 && code <= 404);
    EXPECT_FALSE(Is(done, Error::New("other")));
    // HasStatusCode still finds the code after Wrap adds context.
    EXPECT_TRUE(HasStatusCode(Wrap(done, "claim"), {code}));
  }
}

}  // namespace
}  // namespace quillbay::httpclient
