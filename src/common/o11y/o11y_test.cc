/*
 * Tests the observability facade by installing a RecordingProvider, which turns every started span
 * into a RecordedSpan kept in start order. The free functions (StartSpan, End, LogError, Log,
 * WithBaggage, GetBaggage) therefore leave inspectable names, fields, end counts and metrics, and
 * fields sent to the trace land in a separate map. Other tests call the parsing and formatting
 * helpers directly, or use a bare background context to check the no-op provider.
 */
#include "common/o11y/o11y.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace quillbay::o11y {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records what the facade hands to a provider.
struct RecordedSpan : Span {
  // Set by RecordingProvider::StartSpan; Log spans carry the log message here.
  std::string name;
  std::map<std::string, Value> fields;
  std::vector<Metric> metrics;
  int ended = 0;
  // Mirrors the "app." prefix of the Span contract, so tests look up application fields as
  // "app.task_id" and raw fields under their bare key.
  void AddField(std::string_view key, Value v) override { fields["app." + std::string(key)] = v; }
  void AddRawField(std::string_view key, Value v) override { fields[std::string(key)] = v; }
  // A counter rather than a flag, so a test can check that End reached the span exactly once.
  void End() override { ++ended; }
  void RecordMetric(Metric m) override { metrics.push_back(std::move(m)); }
  bool Has(const std::string& key) const { return fields.count(key) > 0; }
  // Uses at(), so a missing field throws and the test fails instead of comparing against an empty
  // text.
  std::string Text(const std::string& key) const { return fields.at(key).ToString(); }
};
using RecordedSpanPtr = std::shared_ptr<RecordedSpan>;

// StartSpan stores each new span in the child context under this key; GetSpan, AddField and
// AddFieldToTrace find a span only in contexts that came from StartSpan.
const ContextKey<RecordedSpanPtr> kSpanKey("test.span");

// Nothing is sent anywhere; tests read spans and trace_fields directly after calling the facade.
class RecordingProvider final : public Provider {
 public:
  std::vector<RecordedSpanPtr> spans;
  std::map<std::string, Value> trace_fields;

  void AddField(const Context& ctx, std::string_view key, Value v) override {
    if (auto* s = ctx.Value(kSpanKey)) (*s)->AddField(key, v);
  }
  void AddFieldToTrace(const Context& ctx, std::string_view key, Value v) override {
    if (ctx.Value(kSpanKey)) trace_fields["app." + std::string(key)] = v;
  }
  void AddGlobalField(std::string_view, Value) override {}
  void Close(const Context&) override {}
  SpanPtr GetSpan(const Context& ctx) override {
    auto* s = ctx.Value(kSpanKey);
    return s ? *s : nullptr;
  }
  const o11y::Helpers& Helpers() override { return NoopProvider().Helpers(); }
  void Log(const Context& ctx, std::string_view message, const std::vector<Pair>& pairs) override {
    // Each log line becomes its own span, so the "malformed baggage" log written by GetBaggage
    // shows up in spans like any other.
    auto [unused, span] = StartSpan(ctx, message);
    for (const auto& p : pairs) span->AddField(p.key, p.value);
    span->End();
  }
  o11y::MetricsProvider& MetricsProvider() override { return NoopProvider().MetricsProvider(); }
  std::pair<Context, SpanPtr> StartSpan(const Context& ctx, std::string_view name) override {
    auto span = std::make_shared<RecordedSpan>();
    span->name = std::string(name);
    spans.push_back(span);
    // The span lives in the returned child context; the caller's ctx is left without it.
    return {WithValue(ctx, kSpanKey, span), span};
  }
};

class FacadeTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
  // Each test gets a fresh provider, and this context carries it, so FromContext finds the
  // recorder instead of the no-op provider.
  Context ctx = WithProvider(Context::Background(), provider);
};

TEST_F(FacadeTest, ResultRules) {
  // Cancelling at once yields a real cancellation error for the "cancelled" case, which reads
  // "claim: context canceled" once wrapped.
  auto [cctx, cancel] = WithCancel(Context::Background());
  cancel();
  struct Case {
    const char* what;
    Error err;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"no error", Error(), {{"result", "success"}}},
      {"warning", NewWarning("no work"), {{"result", "success"}, {"warning", "no work"}}},
      {"wrapped warning",
       Wrap(NewWarning("no content"), "claim"),
       {{"result", "success"}, {"warning", "claim: no content"}}},
      {"cancelled",
       Wrap(cctx.Err(), "claim"),
       {{"result", "canceled"}, {"warning", "claim: context canceled"}}},
      {"deadline",
       DeadlineExceeded(),
       {{"result", "canceled"}, {"warning", "context deadline exceeded"}}},
      {"warning beats cancellation",
       Join({NewWarning("terminated"), Canceled()}),
       {{"result", "success"}, {"warning", "terminated\ncontext canceled"}}},
      {"error", Error::New("boom"), {{"result", "error"}, {"error", "boom"}}},
  };
  for (const auto& c : cases) {
    auto [sctx, span] = StartSpan(ctx, c.what);
    End(span, &c.err);
    auto& rec = *provider->spans.back();
    std::map<std::string, std::string> got;
    // Every field of the span is compared, so an extra field (an "error" on a warning, say) fails
    // the case just as a missing one would.
    for (const auto& [k, v] : rec.fields) got[k] = v.ToString();
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(rec.ended, 1) << c.what;
  }
  // A null error pointer counts as success, matching the "no error" case.
  auto [sctx, span] = StartSpan(ctx, "absent reference");
  End(span, nullptr);
  EXPECT_EQ(provider->spans.back()->Text("result"), "success");
}

TEST_F(FacadeTest, LogErrorAddsPairsAndResult) {
  // Each LogError call makes one span, even with an empty error, which then reads result
  // "success".
  LogError(ctx, "task failed", Error::New("exit status 1"), {Field("task_id", "t1")});
  LogError(ctx, "no error", Error());
  ASSERT_EQ(provider->spans.size(), 2u);
  auto& failed = *provider->spans[0];
  EXPECT_EQ(failed.name, "task failed");
  EXPECT_EQ(failed.Text("app.task_id"), "t1");
  EXPECT_EQ(failed.Text("result"), "error");
  EXPECT_EQ(failed.Text("error"), "exit status 1");
  EXPECT_EQ(provider->spans[1]->Text("result"), "success");
  EXPECT_EQ(failed.ended, 1);
}

// Background carries no provider, so every call here reaches the no-op provider and must still
// return usable, non-null spans.
TEST(NoopProviderTest, WithoutAProviderEverythingIsANoOp) {
  Context bg = Context::Background();
  EXPECT_EQ(&FromContext(bg), &NoopProvider());
  auto [ctx, span] = StartSpan(bg, "anything");
  ASSERT_NE(span, nullptr);
  span->AddField("k", 1);
  span->RecordMetric(Incr("x"));
  Error err = Error::New("boom");
  End(span, &err);
  EXPECT_EQ(ctx.Value(ContextKey<int>("none")), nullptr);
  EXPECT_NE(FromContext(bg).GetSpan(bg), nullptr);
  // Count returns an empty Error, which converts to false.
  EXPECT_FALSE(FromContext(bg).MetricsProvider().Count("c", 1, {}, 1));
  EXPECT_TRUE(FromContext(bg).Helpers().ExtractPropagation(bg).empty());
  EXPECT_EQ(FromContext(bg).Helpers().TraceIDs(bg), (std::pair<std::string, std::string>()));
  auto [ictx, ispan] = FromContext(bg).Helpers().InjectPropagation(bg, {});
  EXPECT_NE(ispan, nullptr);
  Log(bg, "nothing happens", {Field("a", 1)});
}

TEST(WarningTest, MarkersAndWrapping) {
  Error w = NewWarning("no work");
  EXPECT_EQ(w.Message(), "no work");
  EXPECT_TRUE(IsWarning(w));
  // Two levels of wrapping still find the marker.
  EXPECT_TRUE(IsWarning(Wrap(Wrap(w, "a"), "b")));
  // Same text as the warning, but detection goes by the marker, never by the message.
  EXPECT_FALSE(IsWarning(Error::New("no work")));
  EXPECT_FALSE(IsWarning(Error()));
  EXPECT_TRUE(WarningMarker().Message().empty());
  EXPECT_TRUE(IsWarningNoUnwrap(WarningMarker()));
  // w is not the marker itself, so the no-unwrap check is false even though IsWarning(w) is true.
  EXPECT_FALSE(IsWarningNoUnwrap(w));
}

TEST(MetricTest, IncrAndTiming) {
  Metric c = Incr("panics", {"name"});
  EXPECT_EQ(c.type, "count");
  // An empty field means each sent span adds one to the count.
  EXPECT_EQ(c.field, "");
  EXPECT_FALSE(c.fixed_tag);
  EXPECT_EQ(c.tag_fields, std::vector<std::string>{"name"});
  Metric t = Timing("worker_loop", {"loop_name", "result"});
  EXPECT_EQ(t.type, "timer");
  // Timing reads the span's "duration_ms" field.
  EXPECT_EQ(t.field, "duration_ms");
}

TEST_F(FacadeTest, HandlePanicRecordsTheCrash) {
  auto [sctx, span] = StartSpan(ctx, "worker loop: claim: default");
  // The thrown std::string escapes the lambda; Recover hands it to HandlePanic, which prefixes
  // "panic handled: ".
  Error err = Recover(sctx, *span, []() -> Error { throw std::string("index out of range"); });
  EXPECT_EQ(err.Message(), "panic handled: index out of range");
  End(span, &err);
  auto& rec = *provider->spans.back();
  EXPECT_EQ(rec.Text("panic"), "index out of range");
  EXPECT_EQ(rec.fields.at("has_panicked"), Value("true"));  // a text, not a boolean
  EXPECT_FALSE(rec.Text("stack").empty());
  // The panic error is not a warning, so End marks the span as failed.
  EXPECT_EQ(rec.Text("result"), "error");
  ASSERT_EQ(rec.metrics.size(), 1u);
  EXPECT_EQ(rec.metrics[0].name, "panics");
  // The panic count is tagged with the span's "name" field.
  EXPECT_EQ(rec.metrics[0].tag_fields, std::vector<std::string>{"name"});
}

TEST(PanicTest, DescribesWhatWasThrown) {
  struct Custom {};
  // Returns an empty text when thrower does not throw.
  auto describe = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return DescribePanic(std::current_exception());
    }
    return std::string();
  };
  EXPECT_EQ(describe([] { throw std::runtime_error("boom"); }), "std::runtime_error: boom");
  EXPECT_EQ(describe([] { throw "text"; }), "text");
  // Only a substring is checked because the spelled name of a local type is
  // implementation-defined.
  EXPECT_THAT(describe([] { throw Custom(); }), HasSubstr("Custom"));
  // A non-exception, non-text value gives only its type name.
  EXPECT_EQ(describe([] { throw 42; }), "int");
}

TEST_F(FacadeTest, BaggageReachesTheTraceWithUnderscoredKeys) {
  // The second "a" is ignored (first value wins), "%20" decodes to a space, and the baggage keeps
  // "team-name" with its hyphen.
  auto baggage = DeserializeBaggage("a=1,b=x%20y,a=2,team-name=core");
  ASSERT_TRUE(baggage.ok());
  EXPECT_EQ(*baggage, (Baggage{{"a", "1"}, {"b", "x y"}, {"team-name", "core"}}));

  auto [sctx, span] = StartSpan(ctx, "request");
  Context with = WithBaggage(sctx, *baggage);
  EXPECT_EQ(provider->trace_fields.at("app.a").ToString(), "1");
  EXPECT_EQ(provider->trace_fields.at("app.b").ToString(), "x y");
  // Only the trace field key has "-" turned into "_"; the baggage map still holds "team-name".
  EXPECT_EQ(provider->trace_fields.at("app.team_name").ToString(), "core");
  ASSERT_NE(BaggageFromContext(with), nullptr);
  EXPECT_EQ(BaggageFromContext(with)->at("b"), "x y");

  provider->trace_fields.clear();
  // ctx has no span, so RecordingProvider::AddFieldToTrace drops every field.
  WithBaggage(ctx, *baggage);  // no trace yet: nothing recorded
  EXPECT_THAT(provider->trace_fields, IsEmpty());
}

TEST(BaggageTest, ParseRules) {
  struct Case {
    const char* text;
    bool ok;
    Baggage want;
  } cases[] = {
      {"", true, {}},
      {"k=a+b", true, {{"k", "a b"}}},
      {"k", true, {{"k", ""}}},
      {"k=%zz", false, {}},
      {"k=%4", false, {}},
      {"a=1;b=2", false, {}},
      {"a=1,,b=2", true, {{"a", "1"}, {"b", "2"}}},
  };
  // A key without "=" gets an empty value, "+" decodes to a space, a bad or cut-off escape fails,
  // ";" is not a separator, and an empty pair between commas is skipped.
  for (const auto& c : cases) {
    auto got = DeserializeBaggage(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (got.ok()) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  // The error quotes the offending escape.
  EXPECT_EQ(DeserializeBaggage("k=%zz").error().Message(), "invalid URL escape \"%zz\"");
}

TEST_F(FacadeTest, MalformedBaggageHeaderIsLoggedAndEmpty) {
  // An empty header gives empty baggage without logging anything.
  EXPECT_THAT(GetBaggage(ctx, ""), IsEmpty());
  EXPECT_TRUE(provider->spans.empty());
  EXPECT_THAT(GetBaggage(ctx, "a=%zz"), IsEmpty());
  ASSERT_EQ(provider->spans.size(), 1u);
  EXPECT_EQ(provider->spans[0]->name, "malformed baggage");
  EXPECT_EQ(provider->spans[0]->Text("app.baggage"), "a=%zz");
  // A well-formed header parses normally after the failure above.
  EXPECT_EQ(GetBaggage(ctx, "x=1").at("x"), "1");
}

TEST(PropagationTest, HeadersAreCanonicalAndFirstValueWins) {
  PropagationContext p = PropagationContextFromHeader(
      {{"x-honeycomb-trace", "1;trace_id=a"}, {"X-HONEYCOMB-TRACE", "second"}, {"accept", "x"}});
  // Only headers are filled from a header list; parent stays empty.
  EXPECT_TRUE(p.parent.empty());
  // Both spellings canonicalise to the same key, so the first value wins and "second" is dropped.
  EXPECT_EQ(p.headers.at("X-Honeycomb-Trace"), "1;trace_id=a");
  EXPECT_EQ(p.headers.at("Accept"), "x");
  EXPECT_EQ(CanonicalHeaderKey("otcorrelations"), "Otcorrelations");
}

// The float cases pin where exponent form begins: a decimal exponent of 6 or more (1e6) or below
// -4 (0.00001) uses it, while 123456 and 0.0001 stay plain.
TEST(ValueTest, DefaultTextForm) {
  using namespace std::chrono_literals;
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value(), "<nil>"},
      {true, "true"},
      {-42, "-42"},
      {size_t{7}, "7"},
      {0.05, "0.05"},
      {1e6, "1e+06"},
      {123456.0, "123456"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.5, "2.5"},
      {100.0, "100"},
      {1.0 / 3, "0.3333333333333333"},
      {"text", "text"},
      {90s, "1m30s"},
      {1900us, "1.9ms"},
      {Error::New("boom"), "boom"},
      {secret::String("hunter2"), "REDACTED"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.ToString(), c.text);
  // An empty Error gives an absent value, which would print as "<nil>".
  EXPECT_TRUE(Value(Error()).absent());
}

}  // namespace
}  // namespace quillbay::o11y
