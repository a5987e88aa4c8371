/*
 * Tests System::Run and Cleanup against a recording o11y provider that captures spans, logs and
 * metric calls. Most tests replace the watcher so that no process signal is needed. A run ends
 * through a failing service, a Terminated result or cancellation of the caller's context.
 */
#include "common/system/system.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/o11y/testing.h"
#include "common/system/termination.h"

namespace quillbay::system {
namespace {

using namespace std::chrono_literals;
using o11y::testing::RecordingProvider;

class SystemTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
  // Run and Cleanup reach the provider through this context, so every span, log and gauge is
  // recorded in provider.
  Context root = o11y::WithProvider(Context::Background(), provider);
  System sys;

  // A service that runs until its context ends.
  static Error UntilCancelled(const Context& ctx) {
    ctx.Wait();
    return Error();
  }
};

TEST_F(SystemTest, FirstFailingServiceStopsTheOthers) {
  std::atomic<bool> other_stopped = false;
  // This watcher never reports termination, so only the failing service can end the run.
  sys.watcher = [](const Context& ctx, Duration) {
    ctx.Wait();
    return Error();
  };
  sys.AddService([&](const Context& ctx) {
    ctx.Wait();
    other_stopped = true;
    return Error();
  });
  // Its error cancels the group, which wakes the first service, and Run returns this error.
  sys.AddService([](const Context&) { return Error::New("cannot serve"); });
  Error err = sys.Run(root, 1s);
  EXPECT_EQ(err.Message(), "cannot serve");
  EXPECT_TRUE(other_stopped);
  auto spans = provider->SpansNamed("system: run");
  ASSERT_EQ(spans.size(), 1u);
  // A service error sets the run span's result to error, unlike the warning case below.
  EXPECT_EQ(spans[0].Text("result"), "error");
  ASSERT_EQ(spans[0].metrics.size(), 1u);
  EXPECT_EQ(spans[0].metrics[0].name, "system.run");
}

TEST_F(SystemTest, TerminationIsAWarningAndStopsTheServices) {
  sys.watcher = [](const Context&, Duration delay) {
    // Run passes its shutdown_delay to the watcher unchanged.
    EXPECT_EQ(delay, 7s);
    return termination::Terminated();
  };
  sys.AddService(UntilCancelled);
  Error err = sys.Run(root, 7s);
  EXPECT_EQ(err, termination::Terminated());
  auto span = provider->SpansNamed("system: run").at(0);
  // A warning leaves the result at success and is recorded in a separate warning field.
  EXPECT_EQ(span.Text("result"), "success");
  EXPECT_EQ(span.Text("warning"), "terminated");
}

TEST_F(SystemTest, CallerCancellationEndsTheRunWithTheServicesResult) {
  auto [ctx, cancel] = WithCancel(root);
  sys.AddService([cancel = cancel](const Context&) {
    cancel();  // as the idle timeout or single-task mode do
    return Error();
  });
  // This service ends only when the group's context ends, which follows from the first service
  // cancelling the caller's ctx.
  sys.AddService(UntilCancelled);
  EXPECT_FALSE(sys.Run(ctx, 1h));  // the real watcher returns without waiting for its delay
}

TEST_F(SystemTest, CleanupsRunNewestFirstAndFailuresAreLogged) {
  std::vector<std::string> order;
  sys.AddCleanup([&](const Context&) {
    order.push_back("A");
    return Error();
  });
  sys.AddCleanup([&](const Context&) -> Error {
    order.push_back("B");
    return Error::New("b failed");
  });
  sys.AddCleanup([&](const Context&) -> Error {
    order.push_back("C");
    // Registered last, so it runs first; its exception must not stop B and A from running.
    throw std::runtime_error("c crashed");
  });
  sys.Cleanup(root);
  EXPECT_EQ(order, (std::vector<std::string>{"C", "B", "A"}));
  auto logged = provider->SpansNamed("system: cleanup error");
  ASSERT_EQ(logged.size(), 2u);
  // Logs come in run order: first C's converted exception, then B's error. A succeeds and logs
  // nothing.
  EXPECT_EQ(logged[0].Text("app.error"), "clean-up crashed: std::runtime_error: c crashed");
  EXPECT_EQ(logged[1].Text("app.error"), "b failed");
}

struct Pods : GaugeProducer {
  std::string GaugeName() override { return "task-pods"; }
  std::map<std::string, std::vector<TaggedValue>> Gauges(const Context&) override {
    // Two tagged values under one gauge give two gauge calls per report.
    return {{"running", {{2, {"class:small"}}, {1, {"class:large"}}}}};
  }
};

struct Conns : MetricProducer {
  std::string MetricName() override { return "admin-listener"; }
  std::map<std::string, double> Gauges(const Context&) override {
    return {{"active_connections", 3}};
  }
};

TEST_F(SystemTest, MetricsAreReportedEveryTenSeconds) {
  // The simulated clock lets the test pass the ten-second back-off without sleeping.
  SimulatedClock clock;
  sys.clock = &clock;
  sys.AddMetrics(std::make_shared<Conns>());
  sys.AddGauges(std::make_shared<Pods>());
  auto [ctx, cancel] = WithCancel(root);
  sys.watcher = [](const Context& c, Duration) {
    c.Wait();
    return Error();
  };
  std::thread run([&, ctx = ctx] { EXPECT_FALSE(sys.Run(ctx, 1s)); });
  // The first loop span shows the first report has run. The test then waits for the back-off timer
  // to be set before advancing the clock.
  ASSERT_TRUE(provider->AwaitSpans("worker loop: metric-loop", 1));
  ASSERT_TRUE(clock.AwaitTimerAt(clock.Now() + 10s));
  clock.Advance(10s);
  // A second loop span means the second report ran.
  ASSERT_TRUE(provider->AwaitSpans("worker loop: metric-loop", 2));
  cancel();
  run.join();
  auto calls = provider->metrics.calls();
  int conns = 0, pods = 0;
  for (const auto& c : calls) {
    if (c.name == "gauge.admin_listener.active_connections") {
      ++conns;
      EXPECT_EQ(c.value, 3);
      EXPECT_TRUE(c.tags.empty());
    }
    if (c.name == "gauge.task_pods.running") ++pods;
  }
  // Two reports: Conns sends one value per report (2 calls) and Pods two tagged values per report
  // (4 calls).
  EXPECT_EQ(conns, 2);
  EXPECT_EQ(pods, 4);
}

TEST_F(SystemTest, NoProducersNoMetricLoop) {
  // Returning at once ends the run. With no producers registered, Run starts no metrics loop, so
  // no loop span is recorded.
  sys.watcher = [](const Context&, Duration) { return termination::Terminated(); };
  (void)sys.Run(root, 1s);
  EXPECT_TRUE(provider->SpansNamed("worker loop: metric-loop").empty());
}

}  // namespace
}  // namespace quillbay::system
