// How many step-output calls the "Task lifecycle" output makes under a steady stream of small
// writes: 10,000 writes per second for about 3 seconds on the real clock, counted on a fake
// runner-API transport. Output is forwarded every 500 ms, so the calls per 500 ms stay at one
// or two as long as a period's bytes fit into two 8192-byte chunks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "runner/client.h"
#include "service/step/streamer.h"

namespace quillbay::step {
namespace {

using Steady = std::chrono::steady_clock;

// Answers every call with 200 and counts the output calls per 500 ms since the step opened.
class CountingTransport final : public httpclient::Transport {
 public:
  Result<httpclient::TransportResponse> RoundTrip(const Context&,
                                                  const httpclient::TransportRequest& req,
                                                  httpclient::ConnectionTrace*) override {
    if (req.url.ends_with("/api/v2/step/output")) {
      MutexLock lock(mu_);
      ++per_period_[(Steady::now() - opened_) / kOutputFlushPeriod];
      ++calls_;
    }
    return httpclient::TransportResponse{200, {}, "{}"};
  }
  void CloseIdleConnections() override {}

  void Open() {
    MutexLock lock(mu_);
    opened_ = Steady::now();
    per_period_.clear();
    calls_ = 0;
  }
  int64_t Calls() {
    MutexLock lock(mu_);
    return calls_;
  }
  int64_t MaxPerPeriod() {
    MutexLock lock(mu_);
    int64_t max = 0;
    for (const auto& [period, n] : per_period_) max = std::max(max, n);
    return max;
  }

 private:
  Mutex mu_;
  Steady::time_point opened_ GUARDED_BY(mu_);
  std::map<int64_t, int64_t> per_period_ GUARDED_BY(mu_);
  int64_t calls_ GUARDED_BY(mu_) = 0;
};

// Argument: bytes per write.
void BM_SmallWritesPerStepOutputCall(benchmark::State& state) {
  const size_t write_size = static_cast<size_t>(state.range(0));
  constexpr int kWritesPerSecond = 10000;
  constexpr auto kRun = std::chrono::seconds(3);
  constexpr auto kSlot = std::chrono::milliseconds(1);  // 10 writes per millisecond
  auto transport = std::make_shared<CountingTransport>();
  auto client = std::make_shared<runner::Client>(
      runner::Config{.base_url = "https://runner.bench", .transport = transport});
  const std::string line(write_size, 'x');
  int64_t writes = 0;
  double seconds = 0;
  WorkPool pool({});
  for (auto _ : state) {
    transport->Open();
    auto streamer = NewSpinUpStreamer(Context::Background(), client, "alloc", pool);
    auto out = streamer->Out();
    const auto start = Steady::now();
    for (auto slot = start; slot < start + kRun; slot += kSlot) {
      std::this_thread::sleep_until(slot);
      for (int i = 0; i < kWritesPerSecond / 1000; ++i) {
        benchmark::DoNotOptimize(out->Write(line));
        ++writes;
      }
    }
    seconds += std::chrono::duration<double>(Steady::now() - start).count();
    streamer->End();
  }
  const double periods = seconds / std::chrono::duration<double>(kOutputFlushPeriod).count();
  state.counters["writes_per_s"] = static_cast<double>(writes) / seconds;
  state.counters["calls_per_500ms"] = static_cast<double>(transport->Calls()) / periods;
  state.counters["max_calls_in_a_500ms"] = static_cast<double>(transport->MaxPerPeriod());
  state.counters["bytes_per_call"] = static_cast<double>(writes) * static_cast<double>(write_size) /
                                     static_cast<double>(std::max<int64_t>(1, transport->Calls()));
}
BENCHMARK(BM_SmallWritesPerStepOutputCall)
    ->Arg(1)
    ->Arg(3)
    ->Arg(64)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace quillbay::step

BENCHMARK_MAIN();
