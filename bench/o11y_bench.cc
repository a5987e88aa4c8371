// Costs of the observability hot path: one event written through the real provider, its
// rendering alone, and one sampling decision.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "common/o11y/crc32.h"
#include "common/o11y/provider.h"
#include "common/o11y/sampler.h"
#include "common/o11y/senders.h"
#include "common/o11y/setup.h"
#include "common/o11y/trace.h"

namespace quillbay::o11y {
namespace {

// Sink that accepts every write and drops it, so the benchmarks time formatting and provider work
// with no I/O.
class DiscardWriter final : public Sink {
 public:
  Error Write(std::string_view data) override {
    // DoNotOptimize on the pointer keeps the compiler from treating the rendered bytes as unused;
    // the empty Error reports success.
    benchmark::DoNotOptimize(data.data());
    return Error();
  }
};

// Built once on first call and then reused, so the key strings are not allocated inside the timed
// loops.
const std::vector<std::string>& TenKeys() {
  static const std::vector<std::string> keys = {
      "task_id",   "resource_class", "attempt",       "backoff_ms", "pod_name",
      "namespace", "exit_code",      "agent_version", "claimed",    "elapsed"};
  return keys;
}

// Builds a provider that writes in the given format into a DiscardWriter and attaches it to a
// background context; the three global fields are added to the provider so events carry them.
Context Root(const std::string& format) {
  Config config;
  config.format = format;
  config.writer = std::make_shared<DiscardWriter>();
  config.service_name = "quillbay-runner";
  ProviderPtr p = NewProvider(config);
  p->AddGlobalField("service", "quillbay-runner");
  p->AddGlobalField("version", "1.0.0-1-0a1b2c3");
  p->AddGlobalField("mode", "agent");
  return WithProvider(Context::Background(), p);
}

// StartSpan under a parent, ten fields, End: the whole life of one event in a given format.
void BM_SpanWithTenFields(benchmark::State& state, const std::string& format) {
  Context root = Root(format);
  // The parent span is started before the loop and ended after it, so each iteration times only a
  // child span.
  auto [parent_ctx, parent] = StartSpan(root, "worker loop: claim: default");
  const auto& keys = TenKeys();
  int64_t i = 0;
  for (auto _ : state) {
    auto [ctx, span] = StartSpan(parent_ctx, "claim");
    span->AddField(keys[0], "5f0c7b0e-1b7e-4c1a-9d5e-3a1f2b9c8d7e");
    span->AddField(keys[1], "default");
    // The counter gives one field a different value on every iteration.
    span->AddField(keys[2], ++i);
    span->AddField(keys[3], 0);
    span->AddField(keys[4], "task-5f0c7b0e");
    span->AddField(keys[5], "runner");
    span->AddField(keys[6], 0);
    span->AddField(keys[7], "1.2.3");
    span->AddField(keys[8], true);
    span->AddField(keys[9], Duration(1500000));
    // Ending each child inside the loop puts its completion in the timed cost.
    End(span, nullptr);
  }
  End(parent, nullptr);
}
// One registration per format; MinWarmUpTime runs each one for 0.2 seconds before timing starts.
BENCHMARK_CAPTURE(BM_SpanWithTenFields, text, std::string("text"))->MinWarmUpTime(0.2);
BENCHMARK_CAPTURE(BM_SpanWithTenFields, color, std::string("color"))->MinWarmUpTime(0.2);
BENCHMARK_CAPTURE(BM_SpanWithTenFields, json, std::string("json"))->MinWarmUpTime(0.2);
BENCHMARK_CAPTURE(BM_SpanWithTenFields, none, std::string("none"))->MinWarmUpTime(0.2);

// A complete event as the sender receives it (ten application fields plus the provider's).
Event TypicalEvent() {
  Event ev;
  ev.timestamp = std::chrono::system_clock::now();
  const auto& keys = TenKeys();
  // Keys get an "app." prefix and integer values k times 1000, that is 0, 1000, and so on up to
  // 9000.
  for (size_t k = 0; k < keys.size(); ++k) ev.fields.Set("app." + keys[k], int64_t(k * 1000));
  ev.fields.Set("name", "worker loop: claim: default");
  ev.fields.Set("duration_ms", 0.05);
  ev.fields.Set("result", "success");
  ev.fields.Set("meta.type", "worker_loop");
  ev.fields.Set("meta.span_type", "async");
  ev.fields.Set("meta.local_hostname", "runner-7c9f");
  ev.fields.Set("service", "quillbay-runner");
  ev.fields.Set("service_name", "quillbay-runner");
  ev.fields.Set("service.name", "quillbay-runner");
  ev.fields.Set("version", "1.0.0");
  ev.fields.Set("mode", "agent");
  // Fresh trace and span ids per built event; each benchmark builds its event once, so the ids
  // stay fixed across its iterations.
  ev.fields.Set("trace.trace_id", NewTraceID());
  ev.fields.Set("trace.span_id", NewSpanID());
  ev.fields.Set("trace.parent_id", NewSpanID());
  return ev;
}

void BM_TextSenderAdd(benchmark::State& state) {
  // The argument, 0 or 1, sets the sender's second constructor parameter, shown as colour in the
  // results.
  TextSender sender(std::make_shared<DiscardWriter>(), state.range(0) != 0);
  Event ev = TypicalEvent();
  // The same event is added each iteration, so the timing covers rendering plus the discarding
  // write.
  for (auto _ : state) sender.Add(ev);
}
BENCHMARK(BM_TextSenderAdd)->Arg(0)->Arg(1)->ArgName("colour");

void BM_SamplingDecision(benchmark::State& state) {
  // The policy for the info level supplies both the key function and the rates the sampler is
  // built from.
  auto policy = SamplingForLevel("info");
  TraceSampler sampler(policy->key_func, policy->rates);
  Event ev = TypicalEvent();
  int64_t kept = 0;
  for (auto _ : state) {
    // Hook's result is summed, and the sum kept alive after the loop, so the decision cannot be
    // optimised away.
    kept += sampler.Hook(ev);
  }
  benchmark::DoNotOptimize(kept);
}
BENCHMARK(BM_SamplingDecision);

// The checksum of a trace id: ours against zlib's (the baseline; both give the same value).
void BM_Crc32TraceId(benchmark::State& state) {
  std::string id = NewTraceID();
  uint32_t acc = 0;
  for (auto _ : state) {
    // Marks the id's buffer as possibly changed, so the checksum is recomputed each iteration
    // instead of being hoisted out of the loop.
    benchmark::DoNotOptimize(id.data());
    acc += Crc32(id);
  }
  benchmark::DoNotOptimize(acc);
}
BENCHMARK(BM_Crc32TraceId);

void BM_Crc32TraceIdZlib(benchmark::State& state) {
  std::string id = NewTraceID();
  uint32_t acc = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(id.data());
    // zlib's crc32 with an initial value of 0 over the first 32 bytes of the id.
    acc += static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(id.data()), 32));
  }
  benchmark::DoNotOptimize(acc);
}
BENCHMARK(BM_Crc32TraceIdZlib);

}  // namespace
}  // namespace quillbay::o11y

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
