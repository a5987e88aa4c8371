// Cost of the admin server's /metrics answer: rendering a registry of 1,000 series (a mix of
// counters, gauges and timer histograms, as the runner records them) into the exposition text,
// with and without the process figures read from /proc; and one recorded observation.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/o11y/prometheus.h"

namespace quillbay::o11y {
namespace {

// 1,000 series: 600 counters, 300 gauges and 100 histograms (each histogram is one series with
// 19 lines: 17 buckets, sum and count).
void Fill(PrometheusRegistry& r) {
  for (int i = 0; i < 600; ++i) {
    (void)r.Count(fmt::format("claim{}", i % 10), 1,
                  {fmt::format("resource_class:class-{}", i / 10), "outcome:claimed"}, 1);
  }
  for (int i = 0; i < 300; ++i) {
    (void)r.Gauge(fmt::format("gauge.task_workers.in_state{}", i % 3), i,
                  {fmt::format("state:S{}", i / 3)}, 1);
  }
  for (int i = 0; i < 100; ++i) {
    (void)r.TimeInMilliseconds("handler", i * 1.5,
                               {"http.server_name:admin", "http.method:GET",
                                fmt::format("http.route:/r{}", i), "http.status_code:200"},
                               1);
  }
}

void BM_Render1000Series(benchmark::State& state) {
  PrometheusRegistry r;
  Fill(r);
  const bool process = state.range(0) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(bytes);
    r.Render(out, process);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Render1000Series)->Arg(0)->Arg(1)->ArgName("process");

// One handler timing into an existing series: the cost every admin request pays.
void BM_RecordTiming(benchmark::State& state) {
  PrometheusRegistry r;
  Fill(r);
  const std::vector<std::string> tags = {"http.server_name:admin", "http.method:GET",
                                         "http.route:/r7", "http.status_code:200"};
  for (auto _ : state) (void)r.TimeInMilliseconds("handler", 2.5, tags, 1);
}
BENCHMARK(BM_RecordTiming);

}  // namespace
}  // namespace quillbay::o11y

BENCHMARK_MAIN();
