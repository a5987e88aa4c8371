/*
 * Runs the event provider end to end. Each test writes to an in-memory stream, uses a simulated
 * clock and records metric calls. Spans are driven through the context helpers, and the exact
 * lines or the parsed JSON are checked. The tests cover the text, colour and JSON formats, span
 * types and parent links, trace-level fields, header propagation both ways, process-stopping key
 * and metric errors, metric definitions and sampling decided by the trace id.
 */
#include "common/o11y/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "common/o11y/o11y_testing.h"
#include "common/o11y/trace.h"

namespace quillbay::o11y {
namespace {

using namespace std::chrono_literals;
using eventtest::MetricsRecorder;
using eventtest::SplitLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Json = nlohmann::json;

// A trace header whose trace id ends in 3f9a1.
constexpr const char* kRemoteHeader =
    "1;trace_id=0af7651916cd43dd8448eb211c03f9a1,parent_id=b7ad6b7169203331,context=e30=";

class ProviderTest : public ::testing::Test {
 protected:
  // Overrides the format, writer, metrics and service name of the given config. The name is padded
  // with spaces to exercise trimming. A caller's clock is kept; otherwise the fixture clock is
  // used. root_ holds the provider but no span.
  ProviderPtr Make(std::string format, Config config = {}) {
    config.format = std::move(format);
    config.writer = std::make_shared<OstreamWriter>(out_);
    config.metrics = metrics_;
    config.service_name = " quillbay-runner ";
    if (!config.clock) config.clock = &clock_;
    provider_ = NewProvider(std::move(config));
    root_ = WithProvider(Context::Background(), provider_);
    return provider_;
  }

  // The root span of a trace continued from kRemoteHeader (never ended, so never written).
  Context Remote(const char* header = kRemoteHeader) {
    // The header goes into the map rather than into parent, so InjectPropagation's lookup by
    // header name is used.
    PropagationContext prop;
    prop.headers[std::string(kTraceHeaderName)] = header;
    return provider_->Helpers().InjectPropagation(root_, prop).first;
  }

  std::vector<std::string> Lines() { return SplitLines(out_.str()); }
  std::vector<Json> JsonLines() {
    std::vector<Json> out;
    for (const auto& line : Lines()) out.push_back(Json::parse(line));
    return out;
  }

  std::ostringstream out_;
  SimulatedClock clock_{eventtest::TestStart()};
  std::shared_ptr<MetricsRecorder> metrics_ = std::make_shared<MetricsRecorder>();
  ProviderPtr provider_;
  Context root_ = Context::Background();
};

// One claim-loop iteration in the colour format, down to the last byte.
TEST_F(ProviderTest, ColourLineOfAClaimLoopIteration) {
  // "color" and "colour" pick the same coloured sender.
  Make("color");
  provider_->AddGlobalField("service", "quillbay-runner");
  provider_->AddGlobalField("version", "1.0.0");
  provider_->AddGlobalField("mode", "agent");
  // The span is an asynchronous child of the remote root, so it takes that trace's id, shown in
  // the line by its last five characters.
  auto [ctx, span] = StartSpan(Remote(), "worker loop: claim: default");
  span->AddField("backoff_ms", 0);
  span->AddRawField("meta.type", "worker_loop");
  // 50 µs appears as "0.050ms".
  clock_.Advance(50us);
  // Ending without an error adds result=success.
  End(span, nullptr);

  EXPECT_THAT(Lines(), ElementsAre("12:20:30 \33[1;38;5;208m3f9a1\33[0m 0.050ms "
                                   "\33[1;38;5;45mworker loop: claim: default\33[0m "
                                   "app.backoff_ms=0 mode=agent result=success "
                                   "service.name=quillbay-runner service_name=quillbay-runner"));
}

TEST_F(ProviderTest, TextFormatsAndTheErrorKey) {
  struct Case {
    const char* format;
    const char* want;
  } cases[] = {
      {"text",
       "12:20:30 3f9a1 1500.000ms task: run app.task_id=t1 error=exit status 1 result=error "
       "service.name=quillbay-runner service_name=quillbay-runner"},
      {"colour",
       "12:20:30 \33[1;38;5;208m3f9a1\33[0m 1500.000ms \33[1;38;5;207mtask: run\33[0m "
       "app.task_id=t1 \33[1;37;41merror\33[0m=exit status 1 result=error "
       "service.name=quillbay-runner service_name=quillbay-runner"},
  };
  // Each case gets its own clock and provider, and the stream is cleared, so each case yields
  // exactly one line.
  for (const auto& c : cases) {
    out_.str("");
    SimulatedClock clock(eventtest::TestStart());
    Config config;
    config.clock = &clock;
    Make(c.format, config);
    auto [ctx, span] = StartSpan(Remote(), "task: run");
    AddField(ctx, "task_id", "t1");
    // 1500 ms appears as "1500.000ms".
    clock.Advance(1500ms);
    Error err = Error::New("exit status 1");
    // Ending with an error adds its message under error and result=error.
    End(span, &err);
    EXPECT_THAT(Lines(), ElementsAre(c.want)) << c.format;
  }
}

TEST_F(ProviderTest, JsonLineCarriesEveryField) {
  Make("json");
  auto [ctx, span] = StartSpan(root_, "download: agent");
  span->AddField("elapsed", Duration(1500ms));
  span->AddField("note", "<a&b>");
  AddField(ctx, "app.size", 3);       // the provider does not double the prefix
  AddField(ctx, "skipped", Value());  // absent values are not recorded
  // The duration comes only from the simulated clock, so duration_ms is exactly 2.0.
  clock_.Advance(2ms);
  End(span, nullptr);

  auto lines = Lines();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr(R"("app.note":"\u003ca\u0026b\u003e")"));
  EXPECT_THAT(lines[0],
              HasSubstr(R"(},"time":"2024-05-01T12:20:30+02:00","dataset":"unknown_dataset"})"));
  Json j = Json::parse(lines[0]);
  EXPECT_FALSE(j.contains("samplerate"));  // rate 1
  const Json& data = j["data"];
  EXPECT_EQ(data["app.elapsed"], 1500000000);  // durations as integer nanoseconds
  EXPECT_EQ(data["app.size"], 3);
  EXPECT_FALSE(data.contains("app.skipped"));
  EXPECT_EQ(data["duration_ms"], 2.0);
  EXPECT_EQ(data["name"], "download: agent");
  EXPECT_EQ(data["result"], "success");
  EXPECT_EQ(data["service_name"], "quillbay-runner");  // trimmed
  EXPECT_EQ(data["service.name"], "quillbay-runner");
  // A span started from a context with no span and no remote parent is "root", with no
  // trace.parent_id.
  EXPECT_EQ(data["meta.span_type"], "root");
  EXPECT_EQ(data[std::string(kTracerVersionKey)], std::string(kTracerVersion));
  EXPECT_TRUE(data.contains("meta.local_hostname"));
  EXPECT_FALSE(data.contains("trace.parent_id"));
  EXPECT_TRUE(
      std::regex_match(data["trace.trace_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(
      std::regex_match(data["trace.span_id"].get<std::string>(), std::regex("[0-9a-f]{16}")));
  // Members in byte order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  // The data members are written with their keys in sorted order.
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(ProviderTest, SpanDurationIgnoresWallClockSteps) {
  Make("json");
  auto [ctx, span] = StartSpan(root_, "claim");
  // The wall time moves back while monotonic time goes forward 2 ms. The event keeps the wall
  // start read at StartSpan and the monotonic duration.
  clock_.SetWallTime(clock_.Now() - 1h);  // NTP steps back while the span is open
  clock_.Advance(2ms);
  End(span, nullptr);
  auto lines = JsonLines();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0]["data"]["duration_ms"], 2.0);
  EXPECT_EQ(lines[0]["time"], "2024-05-01T12:20:30+02:00");  // the start, as the wall clock said
}

TEST_F(ProviderTest, SpanTypesAndParents) {
  Make("json");
  auto [root_ctx, root] = StartSpan(root_, "root");
  // A StartSpan span, so it is not ended along with root.
  auto [child_ctx, child] = StartSpan(root_ctx, "child");  // asynchronous
  // A synchronous child of child that ends at once, so it is "leaf" with child as its parent.
  Log(child_ctx, "log line");                              // synchronous, ends at once
  auto [open_ctx, open] = StartSpan(child_ctx, "still open");
  // root is sent while child is still open; child is asynchronous and stays open.
  root->End();
  // The remote root here is never ended, so this span's type is "async", not "subroot".
  auto [remote_child_ctx, remote_child] = StartSpan(Remote(), "remote child");
  remote_child->End();
  child->End();  // "still open" is not sent with it
  // Here the header goes through parent, not the header map.
  auto [sub_ctx, sub] = provider_->Helpers().InjectPropagation(root_, {kRemoteHeader, {}});
  sub->AddRawField("name", "subroot");
  sub->End();

  std::map<std::string, Json> by_name;
  for (auto& j : JsonLines()) by_name[j["data"]["name"]] = j["data"];
  // Five events: "still open" has not been ended yet.
  ASSERT_THAT(by_name, SizeIs(5));
  EXPECT_EQ(by_name["log line"]["meta.span_type"], "leaf");
  EXPECT_EQ(by_name["root"]["meta.span_type"], "root");
  EXPECT_EQ(by_name["child"]["meta.span_type"], "async");
  EXPECT_EQ(by_name["subroot"]["meta.span_type"], "subroot");
  EXPECT_EQ(by_name["remote child"]["meta.span_type"], "async");

  std::string trace = by_name["root"]["trace.trace_id"];
  EXPECT_EQ(by_name["child"]["trace.trace_id"], trace);
  EXPECT_EQ(by_name["log line"]["trace.trace_id"], trace);
  EXPECT_EQ(by_name["child"]["trace.parent_id"], by_name["root"]["trace.span_id"]);
  EXPECT_EQ(by_name["log line"]["trace.parent_id"], by_name["child"]["trace.span_id"]);
  EXPECT_EQ(by_name["subroot"]["trace.trace_id"], "0af7651916cd43dd8448eb211c03f9a1");
  EXPECT_EQ(by_name["subroot"]["trace.parent_id"], "b7ad6b7169203331");
  // Each InjectPropagation call makes its own root span, so span ids differ even within one remote
  // trace.
  EXPECT_NE(by_name["remote child"]["trace.span_id"], by_name["subroot"]["trace.span_id"]);

  // Ended last, after the events were read.
  open->End();
}

TEST_F(ProviderTest, SpanIsSentOnce) {
  Make("text");
  auto [ctx, span] = StartSpan(root_, "once");
  span->End();
  // Ignored: the span has already been sent.
  span->AddField("late", 1);
  span->End();
  Error err = Error::New("boom");
  // The second End returns at once, even when it carries an error.
  End(span, &err);
  EXPECT_THAT(Lines(), SizeIs(1));
  EXPECT_THAT(out_.str(), ::testing::Not(HasSubstr("late")));
}

TEST_F(ProviderTest, TraceLevelFieldsReachEverySpanOfTheTrace) {
  Make("json");
  auto [root_ctx, root] = StartSpan(root_, "root");
  auto [a_ctx, a] = StartSpan(root_ctx, "a");
  auto [b_ctx, b] = StartSpan(root_ctx, "b");
  b->AddField("team", "span value");
  // Set through a's context, yet it applies to the whole trace: root, a and b are all sent after
  // it.
  AddFieldToTrace(a_ctx, "team", "core");
  AddFieldToTrace(a_ctx, "app.tier", 2);  // prefix not doubled
  a->End();
  b->End();
  root->End();
  auto [other_ctx, other] = StartSpan(root_, "other trace");
  other->End();
  AddFieldToTrace(root_, "nowhere", 1);  // no trace: nothing happens

  auto lines = JsonLines();
  ASSERT_THAT(lines, SizeIs(4));
  for (int i = 0; i < 3; ++i) {
    // The events come in End order: a, b, root.
    EXPECT_EQ(lines[i]["data"]["app.team"], "core") << i;  // replaces the span's own value
    EXPECT_EQ(lines[i]["data"]["app.tier"], 2) << i;
  }
  // The other trace never received the field.
  EXPECT_FALSE(lines[3]["data"].contains("app.team"));
}

TEST_F(ProviderTest, PropagationHeaderRoundTrip) {
  Make("json");
  auto [root_ctx, root] = StartSpan(root_, "client");
  AddFieldToTrace(root_ctx, "team", "core");
  // Trace fields set here travel in the header's context part.
  AddFieldToTrace(root_ctx, "n", 3);
  auto [call_ctx, call] = StartSpan(root_ctx, "httpclient: GET /x");
  PropagationContext prop = provider_->Helpers().ExtractPropagation(call_ctx);
  auto [trace_id, unused] = provider_->Helpers().TraceIDs(call_ctx);

  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      prop.parent, m,
      std::regex("1;trace_id=([0-9a-f]{32}),parent_id=([0-9a-f]{16}),context=(.*)")))
      << prop.parent;
  EXPECT_EQ(m[1], trace_id);
  EXPECT_EQ(m[3], "eyJhcHAubiI6MywiYXBwLnRlYW0iOiJjb3JlIn0=");  // {"app.n":3,"app.team":"core"}
  // Only the one trace header is produced, holding the same string as parent.
  EXPECT_EQ(prop.headers, (std::map<std::string, std::string>{{"X-Honeycomb-Trace", prop.parent}}));
  // A context with no span gives an empty propagation context.
  EXPECT_TRUE(provider_->Helpers().ExtractPropagation(root_).empty());

  // The receiving side, as the HTTP server sees it.
  auto server = PropagationContextFromHeader({{"x-honeycomb-trace", prop.parent}});
  auto [srv_ctx, srv] = provider_->Helpers().InjectPropagation(root_, server);
  // The receiver's remote parent is the client call span's id.
  EXPECT_EQ(provider_->Helpers().TraceIDs(srv_ctx),
            (std::pair<std::string, std::string>(trace_id, m[2])));
  srv->AddRawField("name", "http-server admin: GET /x");
  srv->End();
  Json data = JsonLines().at(0)["data"];
  EXPECT_EQ(data["trace.trace_id"], trace_id);
  EXPECT_EQ(data["trace.parent_id"], m[2]);
  // It continues a remote trace, so it is "subroot", and it carries the client's trace-level
  // fields.
  EXPECT_EQ(data["meta.span_type"], "subroot");
  EXPECT_EQ(data["app.team"], "core");
  EXPECT_EQ(data["app.n"], 3);
}

TEST_F(ProviderTest, UnusableHeaderStartsAFreshTrace) {
  Make("json");
  const char* headers[] = {
      "",
      "garbage",
      "2;trace_id=0af7651916cd43dd8448eb211c03f9a1,parent_id=b7ad6b7169203331",
      "1;parent_id=b7ad6b7169203331",               // a parent without a trace
      "1;trace_id=abc,parent_id=def,context=!!!!",  // not base64
      "1;trace_id=abc,parent_id=def,context=WzFd",  // [1]: not an object
      "1;trace_id=abc,parent_id=def,context=e30",   // unpadded
      "1;trace_id,parent_id=def",
  };
  // Each unusable header must give a new 32-character hex trace id, the type "root" and no parent.
  for (const char* h : headers) {
    out_.str("");
    auto [ctx, span] = provider_->Helpers().InjectPropagation(root_, {h, {}});
    span->End();
    Json data = JsonLines().at(0)["data"];
    EXPECT_TRUE(
        std::regex_match(data["trace.trace_id"].get<std::string>(), std::regex("[0-9a-f]{32}")))
        << h;
    EXPECT_EQ(data["meta.span_type"], "root") << h;
    EXPECT_FALSE(data.contains("trace.parent_id")) << h;
  }
  // A trace id alone continues that trace from its start.
  out_.str("");
  // It parses with an empty parent, so the given id is kept and the span is a plain root.
  auto [ctx, span] = provider_->Helpers().InjectPropagation(root_, {"1;trace_id=abc", {}});
  span->End();
  Json data = JsonLines().at(0)["data"];
  EXPECT_EQ(data["trace.trace_id"], "abc");
  EXPECT_EQ(data["meta.span_type"], "root");
}

TEST_F(ProviderTest, ShortRemoteTraceIdIsShownWhole) {
  Make("text");
  // An id shorter than the usual five shown characters is printed in full.
  Log(Remote("1;trace_id=ab9,parent_id=x"), "probe");
  EXPECT_THAT(Lines(), ElementsAre(HasSubstr(" ab9 0.000ms probe ")));
}

using ProviderDeathTest = ProviderTest;

TEST_F(ProviderDeathTest, KeyWithDashStopsTheProcess) {
  // Death tests re-run in a fresh process under this style, so each EXPECT_DEATH stops only its
  // child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Make("text");
  auto [ctx, span] = StartSpan(root_, "s");
  EXPECT_DEATH(span->AddField("task-id", 1), "key \"task-id\" cannot contain '-'");
  EXPECT_DEATH(span->AddRawField("meta-type", 1), "key \"meta-type\" cannot contain '-'");
  EXPECT_DEATH(AddField(ctx, "a-b", 1), "key \"a-b\" cannot contain '-'");
  EXPECT_DEATH(AddFieldToTrace(ctx, "a-b", 1), "key \"a-b\" cannot contain '-'");
  EXPECT_DEATH(provider_->AddGlobalField("a-b", 1), "key \"a-b\" cannot contain '-'");
  // The newline appears escaped in the message.
  EXPECT_DEATH(Log(ctx, "m", {Field("a\n-b", 1)}), R"(key "a\\n-b" cannot contain '-')");
}

TEST_F(ProviderTest, FailureFromAnErrorField) {
  Make("text");
  auto [ctx, span] = StartSpan(root_, "decode");
  span->AddField("fail_decoder_error", "unexpected EOF");
  span->End();
  auto [ctx2, kept] = StartSpan(root_, "decode");
  kept->AddRawField("failure", "explicit");
  kept->AddField("other_error", "x");
  kept->End();

  auto lines = Lines();
  ASSERT_THAT(lines, SizeIs(2));
  // A key ending in "_error" gives failure=app.<key without "_error">.
  EXPECT_THAT(lines[0], HasSubstr(" failure=app.fail_decoder "));
  // An explicit failure field is kept, and only the first span produces a failure count.
  EXPECT_THAT(lines[1], HasSubstr(" failure=explicit "));
  EXPECT_THAT(metrics_->calls("failure"), ElementsAre(MetricsRecorder::Call{
                                              "count", "failure", 1, {"class:app.fail_decoder"}}));
}

TEST_F(ProviderTest, ErrorAndWarningCounts) {
  Make("none");
  Error warn = NewWarning("no work");
  Error err = Error::New("boom");
  for (const Error* e : std::vector<const Error*>{&warn, &err, nullptr}) {
    auto [ctx, span] = StartSpan(root_, "s");
    End(span, e);
  }
  using Call = MetricsRecorder::Call;
  // A warning and an error each give one count tagged type:o11y; ending with no error gives no
  // call.
  EXPECT_THAT(metrics_->calls(), ElementsAre(Call{"count", "warning", 1, {"type:o11y"}},
                                             Call{"count", "error", 1, {"type:o11y"}}));
}

TEST_F(ProviderTest, MetricDefinitions) {
  using Call = MetricsRecorder::Call;
  struct Case {
    const char* what;
    Metric metric;
    std::vector<Pair> fields;  // application fields of the span
    std::vector<Call> want;
  } cases[] = {
      {"timer of a duration is truncated to whole ms",
       Metric{"timer", "t", "elapsed", std::nullopt, {"loop_name"}},
       {Field("elapsed", Duration(1900us)), Field("loop_name", "claim")},
       {{"timer", "t", 1, {"loop_name:claim"}}}},
      {"timer of a number",
       Metric{"timer", "t", "ms", std::nullopt, {}},
       {Field("ms", 2.5)},
       {{"timer", "t", 2.5, {}}}},
      {"timer without its field is skipped",
       Metric{"timer", "t", "missing", std::nullopt, {}},
       {},
       {}},
      {"count of one, tag from a raw field, missing tag left out",
       Incr("panics", {"name", "absent"}),
       {},
       {{"count", "panics", 1, {"name:s"}}}},
      {"count of a field with a fixed tag",
       Metric{"count", "c", "n", Tag{"kind", "x"}, {}},
       {Field("n", 7)},
       {{"count", "c", 7, {"kind:x"}}}},
      {"gauge of an integer",
       Metric{"gauge", "g", "n", Tag{"unused", 1}, {}},
       {Field("n", 4)},
       {{"gauge", "g", 4, {}}}},
      {"unknown type is ignored",
       Metric{"histogram", "h", "n", std::nullopt, {}},
       {Field("n", 4)},
       {}},
  };
  for (auto& c : cases) {
    Make("none");
    auto [ctx, span] = StartSpan(root_, "s");
    for (const auto& p : c.fields) span->AddField(p.key, p.value);
    span->RecordMetric(c.metric);
    span->End();
    EXPECT_EQ(metrics_->calls(), c.want) << c.what;
    // Make copies metrics_ into the config, so replacing it here gives the next case a fresh
    // recorder.
    metrics_ = std::make_shared<MetricsRecorder>();
  }
  // The duration_ms of the span itself feeds Timing.
  Make("none");
  auto [ctx, span] = StartSpan(root_, "s");
  span->RecordMetric(Timing("worker_loop", {"result"}));
  clock_.Advance(3ms);
  End(span, nullptr);
  // duration_ms of 3 and the result field set by End become the timer's value and tag.
  EXPECT_THAT(metrics_->calls(), ElementsAre(Call{"timer", "worker_loop", 3, {"result:success"}}));
}

TEST_F(ProviderDeathTest, MetricFieldOfTheWrongKindStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Make("none");
  struct Case {
    Metric metric;
    const char* want;
  } cases[] = {
      {Metric{"count", "c", "x", std::nullopt, {}}, "x can not be coerced to int"},
      {Metric{"gauge", "g", "x", std::nullopt, {}}, "x can not be coerced to float"},
      {Metric{"timer", "t", "x", std::nullopt, {}}, "x can not be coerced to milliseconds"},
  };
  for (auto& c : cases) {
    auto [ctx, span] = StartSpan(root_, "s");
    // A text value cannot serve as a count, gauge or timer.
    span->AddField("x", "text");
    span->RecordMetric(c.metric);
    EXPECT_DEATH(span->End(), c.want);
  }
}

// Trace ids whose CRC-32 is below 4294967295/100 (kept at rate 100) and one far above it
// (above 2^31 too, so a signed comparison would keep it).
constexpr const char* kKeptIds[] = {"000000000000000000000000000e7263",
                                    "000000000000000000000000002dbe30"};
constexpr const char* kDroppedId = "00000000000000000000000000003039";

TEST_F(ProviderTest, RateOneHundredKeepsTheSameTracesEveryTime) {
  Config config;
  config.sample_traces = true;
  // "idle" events get rate 100; every other name gets the empty key, which is not listed and so
  // has rate 1.
  config.sample_key_func = [](const Fields& f) {
    const std::string* name = f.FindText("name");
    return name && *name == "idle" ? std::string("idle") : std::string();
  };
  config.sample_rates = {{"idle", 100}};
  Make("json", config);

  auto log_in = [&](const std::string& trace_id, const char* name) {
    Log(Remote(("1;trace_id=" + trace_id).c_str()), name);
  };
  std::set<std::string> first;
  for (int pass = 0; pass < 2; ++pass) {
    out_.str("");
    // 10000 trace ids, formatted from i as 32 hex digits.
    for (int i = 0; i < 10000; ++i) log_in(fmt::format("{:032x}", i), "idle");
    std::set<std::string> kept;
    for (auto& j : JsonLines()) {
      // Kept events at a rate above 1 carry that rate.
      EXPECT_EQ(j["samplerate"], 100);
      kept.insert(j["data"]["trace.trace_id"]);
    }
    EXPECT_EQ(kept.size(), 97u);  // about 1 %: the count for these ids, worked out by hand
    if (pass == 0) first = kept;
    // The decision depends only on the trace id, so both passes keep the same set.
    EXPECT_EQ(kept, first);
  }

  out_.str("");
  for (const char* id : kKeptIds) log_in(id, "idle");
  log_in(kDroppedId, "idle");
  log_in(kDroppedId, "busy");  // rate 1: always kept
  auto lines = JsonLines();
  ASSERT_THAT(lines, SizeIs(3));
  EXPECT_EQ(lines[0]["data"]["trace.trace_id"], kKeptIds[0]);
  EXPECT_EQ(lines[1]["data"]["trace.trace_id"], kKeptIds[1]);
  EXPECT_EQ(lines[2]["data"]["name"], "busy");
  // Rate-1 events carry no samplerate.
  EXPECT_FALSE(lines[2].contains("samplerate"));
}

TEST_F(ProviderTest, DroppedEventsStillCountTheirMetrics) {
  Config config;
  config.sample_traces = true;
  config.sample_key_func = [](const Fields&) { return std::string("all"); };
  config.sample_rates = {{"all", 100}};
  Make("text", config);
  auto [ctx, span] = StartSpan(Remote((std::string("1;trace_id=") + kDroppedId).c_str()), "s");
  Error err = Error::New("boom");
  End(span, &err);
  // The sampler drops the event, yet its error count is still recorded.
  EXPECT_THAT(out_.str(), IsEmpty());
  EXPECT_THAT(metrics_->calls("error"), SizeIs(1));
}

TEST_F(ProviderTest, FormatNoneWritesNothing) {
  Make("none");
  auto [ctx, span] = StartSpan(root_, "s");
  Log(ctx, "line", {Field("k", 1)});
  LogError(ctx, "failed", Error::New("boom"));
  End(span, nullptr);
  provider_->Close(root_);
  EXPECT_THAT(out_.str(), IsEmpty());
  // Close reaches the metrics client even with format "none".
  EXPECT_TRUE(metrics_->closed());
}

TEST(SenderChoiceTest, FormatPicksTheSender) {
  std::ostringstream out;
  auto w = std::make_shared<OstreamWriter>(out);
  struct Case {
    const char* format;
    bool any;
    const char* first_byte;
  } cases[] = {{"none", false, ""},   {"text", true, "1"}, {"color", true, "1"},
               {"colour", true, "1"}, {"json", true, "{"}, {"yaml", true, "{"}};
  for (const auto& c : cases) {
    auto sender = NewSender(c.format, w);
    // Start succeeds only when a sender was added.
    EXPECT_EQ(sender->Start().ok(), c.any) << c.format;
    out.str("");
    Event ev;
    ev.fields.Set("name", "n");
    ev.timestamp = eventtest::TestStart();
    sender->Add(ev);
    // A text line starts with the time's first digit; a JSON line starts with "{".
    EXPECT_EQ(out.str().substr(0, 1), c.first_byte) << c.format;
  }
}

}  // namespace
}  // namespace quillbay::o11y
