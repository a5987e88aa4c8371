/*
 * Tests the worker loop by running it on its own thread against a simulated clock and a provider
 * that records spans. The fixture wraps each config's work so that it counts passes and notes
 * their start times before the real work runs, and it wakes any waiting test thread. Tests move
 * the clock forward to fire sleep timers, check the order and timing of passes, and cancel the
 * loop's context before reading the recorded spans. Stop cancels and joins, and TearDown calls it
 * again for tests that end early.
 */
#include "common/worker/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "common/mutex.h"
#include "common/o11y/testing.h"

namespace quillbay::worker {
namespace {

using namespace std::chrono_literals;
using o11y::testing::RecordingProvider;

// Runs a loop on its own thread, with a simulated clock and a recording provider.
class LoopTest : public ::testing::Test {
 protected:
  SimulatedClock clock;
  const Time t0 = clock.Now();
  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
  // Run reads the recording provider back out of this context, so every span lands in it.
  std::pair<Context, CancelFunc> cancellable =
      WithCancel(o11y::WithProvider(Context::Background(), provider));
  std::thread loop;

  Mutex mu;
  CondVar cv;
  int iterations GUARDED_BY(mu) = 0;
  std::vector<Time> starts GUARDED_BY(mu);

  void Start(Config config) {
    auto work = config.work;
    // Overridden for every test, so that sleeps only end when the test advances the simulated
    // clock.
    config.clock = &clock;
    // The count and start time are recorded under mu before the real work runs, and the condition
    // variable is signalled so that AwaitIterations wakes.
    config.work = [this, work](const Context& ctx) {
      {
        MutexLock lock(mu);
        ++iterations;
        starts.push_back(clock.Now());
      }
      cv.NotifyAll();
      return work(ctx);
    };
    loop = std::thread([this, config] { worker::Run(cancellable.first, config); });
  }
  // Waits until at least n iterations have started.
  void AwaitIterations(int n) {
    // A real-time limit, so a loop that stalls fails the test instead of hanging it. The ASSERT
    // inside the loop returns from this void helper.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    MutexLock lock(mu);
    while (iterations < n) ASSERT_TRUE(cv.WaitUntil(mu, deadline)) << "iteration " << n;
  }
  int Iterations() {
    MutexLock lock(mu);
    return iterations;
  }
  // Can be called twice: joinable() is false after the first join, so the call from TearDown only
  // cancels again.
  void Stop() {
    cancellable.second();
    if (loop.joinable()) loop.join();
  }
  void TearDown() override { Stop(); }
  std::string Name() { return "worker loop: test"; }
};

// A 10s back-off means the second pass starts only once the simulated clock has moved a full 10s.
TEST_F(LoopTest, BacksOffWhenAsked) {
  Start({.loop_name = "test",
         .back_off = std::make_shared<ConstantBackOff>(10s),
         .work_timeout = 30s,
         .work = [](const Context&) { return Wrap(ShouldBackOffError(), "no work"); }});
  AwaitIterations(1);
  // The sleep timer is armed at t0+10s. After 9s it has not fired, and the final 1s lets the
  // second pass begin.
  ASSERT_TRUE(clock.AwaitTimerAt(t0 + 10s));
  clock.Advance(9s);
  EXPECT_EQ(Iterations(), 1);
  clock.Advance(1s);
  AwaitIterations(2);
  Stop();
  auto spans = provider->SpansNamed(Name());
  ASSERT_GE(spans.size(), 2u);
  for (const auto& s : spans) {
    // Fields added with AddField carry the app. prefix, while raw fields such as meta.type do not.
    EXPECT_EQ(s.Text("app.backoff_ms"), "10000");
    EXPECT_EQ(s.Text("result"), "success");
    EXPECT_FALSE(s.Has("error"));
    EXPECT_EQ(s.Text("meta.type"), "worker_loop");
    EXPECT_EQ(s.Text("app.loop_name"), "test");
    EXPECT_TRUE(s.parent_id.empty());  // each iteration is the root of its own trace
    ASSERT_EQ(s.metrics.size(), 1u);
    EXPECT_EQ(s.metrics[0].name, "worker_loop");
    EXPECT_EQ(s.metrics[0].tag_fields, (std::vector<std::string>{"loop_name", "result"}));
  }
  EXPECT_NE(spans[0].trace_id, spans[1].trace_id);
}

// The work's own wait takes the place of the back-off sleep, and may end it early; the loop
// goes on when it returns.
TEST_F(LoopTest, BackOffWaitReplacesTheSleep) {
  Mutex waits_mu;
  std::vector<Duration> waits;  // guarded by waits_mu
  Start({.loop_name = "test",
         .back_off = std::make_shared<ConstantBackOff>(10s),
         .work_timeout = 30s,
         .work = [](const Context&) { return ShouldBackOffError(); },
         .back_off_wait =
             [&](const Context&, Duration d) {
               MutexLock lock(waits_mu);
               waits.push_back(d);
             }});
  // back_off_wait returns at once, so passes follow one another with no timer, and the clock stays
  // at t0.
  AwaitIterations(3);  // without the clock moving
  Stop();
  EXPECT_EQ(clock.Now(), t0);
  MutexLock lock(waits_mu);
  ASSERT_GE(waits.size(), 2u);
  for (Duration d : waits) EXPECT_EQ(d, Duration(10s));
}

// The first pass starts at t0 and runs 2s, then sleeps 58s, so the second starts at t0+60s. The
// second runs 70s, which is over the minimum, so the third starts right away, 70s later.
TEST_F(LoopTest, MinimumLoopTimeCountsFromTheStart) {
  // Iterations take 2 s, 70 s, then 2 s again.
  std::atomic<int> n = 0;
  Start({.loop_name = "test",
         .back_off = std::make_shared<ConstantBackOff>(5s),
         .work_timeout = 2min,
         .min_loop_time = 60s,
         .work = [&](const Context&) {
           clock.Advance(++n == 2 ? 70s : 2s);
           return Error();
         }});
  AwaitIterations(1);
  ASSERT_TRUE(clock.AwaitTimerAt(t0 + 60s));
  // After the first pass the clock reads t0+2s, and this takes it to t0+59s, just short of the
  // timer.
  clock.Advance(57s);
  EXPECT_EQ(Iterations(), 1);
  clock.Advance(1s);
  AwaitIterations(3);  // the second took longer than the minimum: the third starts at once
  Stop();
  MutexLock lock(mu);
  EXPECT_EQ(starts[1] - starts[0], 60s);
  EXPECT_EQ(starts[2] - starts[1], 70s);
}

// The wall clock jumps 24h during the pass, but the monotonic clock moves only 2s, so the sleep is
// 58s.
TEST_F(LoopTest, MinimumLoopTimeIgnoresWallClockSteps) {
  const MonoTime m0 = clock.Monotonic();
  Start({.loop_name = "test",
         .back_off = std::make_shared<ConstantBackOff>(5s),
         .work_timeout = 2min,
         .min_loop_time = 60s,
         .work = [&](const Context&) {
           clock.SetWallTime(clock.Now() + 24h);  // a VM resume during the iteration
           clock.Advance(2s);
           return Error();
         }});
  AwaitIterations(1);
  ASSERT_TRUE(clock.AwaitTimerAt(m0 + 60s));  // waits out the rest of the minute
  EXPECT_EQ(Iterations(), 1);
  clock.Advance(58s);
  AwaitIterations(2);
}

// The first pass fails and the second throws. Neither asks to back off, and with min_loop_time 0
// and no time spent the sleep is zero. The third backs off for 5s, and Stop ends that sleep.
TEST_F(LoopTest, FailuresAndCrashesAreRecordedAndTheLoopGoesOn) {
  std::atomic<int> n = 0;
  Start({.loop_name = "test",
         .back_off = std::make_shared<ConstantBackOff>(5s),
         .work_timeout = 30s,
         .work = [&](const Context&) -> Error {
           int i = ++n;
           if (i == 1) return Error::New("boom");
           if (i == 2) throw std::runtime_error("bad index");
           return ShouldBackOffError();
         }});
  AwaitIterations(3);  // no wait after a failure or a crash
  Stop();
  auto spans = provider->SpansNamed(Name());
  ASSERT_GE(spans.size(), 2u);
  EXPECT_EQ(spans[0].Text("result"), "error");
  EXPECT_EQ(spans[0].Text("error"), "boom");
  // The -1ns sentinel truncates to 0 milliseconds.
  EXPECT_EQ(spans[0].Text("app.backoff_ms"), "0");
  EXPECT_EQ(spans[1].Text("has_panicked"), "true");
  EXPECT_EQ(spans[1].Text("result"), "error");
  // Recover reports the caught exception with its type and message.
  EXPECT_EQ(spans[1].Text("error"), "panic handled: std::runtime_error: bad index");
}

TEST_F(LoopTest, CancellingDuringAWaitEndsTheLoopPromptly) {
  Start({.loop_name = "test",
         .back_off = std::make_shared<ConstantBackOff>(5s),
         .work_timeout = 30s,
         .work = [](const Context&) { return ShouldBackOffError(); }});
  AwaitIterations(1);
  ASSERT_TRUE(clock.AwaitTimerAt(t0 + 5s));
  // SleepFor returns once the context ends, so the join does not need the 5s timer to fire.
  Stop();  // joins without the clock moving
  EXPECT_EQ(Iterations(), 1);
}

TEST_F(LoopTest, CancellingDuringAnIterationLetsItFinish) {
  // Starts as true, so the check also fails if the work never ran.
  std::atomic<bool> iteration_ctx_ended = true;
  Start({.loop_name = "test",
         .back_off = std::make_shared<ConstantBackOff>(5s),
         .work_timeout = 30s,
         .work = [&](const Context& ctx) {
           // Cancels the loop's own context. The pass runs on a context made from Background, so
           // its ctx stays live, and the loop ends after this single pass.
           cancellable.second();  // the loop's context ends mid-iteration
           iteration_ctx_ended = ctx.Done();
           return Error();
         }});
  AwaitIterations(1);
  Stop();
  EXPECT_FALSE(iteration_ctx_ended);
  EXPECT_EQ(Iterations(), 1);
  EXPECT_EQ(provider->SpansNamed(Name()).size(), 1u);
}

TEST_F(LoopTest, IterationsHaveTheirOwnDeadline) {
  Start({.loop_name = "test",
         .back_off = std::make_shared<ConstantBackOff>(5s),
         .work_timeout = 30s,
         .work = [&](const Context& ctx) {
           // Taking the clock to exactly work_timeout makes the pass's deadline pass, so ctx.Err
           // reports it.
           clock.Advance(30s);
           return ctx.Err();
         }});
  AwaitIterations(1);
  // The span ends after the work returns, so the test waits for it before stopping.
  ASSERT_TRUE(provider->AwaitSpans(Name(), 1));
  Stop();
  auto spans = provider->SpansNamed(Name());
  EXPECT_EQ(spans[0].Text("result"), "canceled");
  EXPECT_EQ(spans[0].Text("warning"), "context deadline exceeded");
}

TEST(BackoffMsTest, TruncatesTowardZero) {
  struct OddBackOff : BackOff {
    // 1.9999 milliseconds, which checks that the field truncates rather than rounds.
    Duration NextBackOff() override { return 1999900ns; }
    void Reset() override {}
  };
  SimulatedClock clock;
  auto provider = std::make_shared<RecordingProvider>();
  auto [ctx, cancel] = WithCancel(o11y::WithProvider(Context::Background(), provider));
  // Runs on the test thread. The work cancels the context, so the loop stops after one pass, and
  // the sleep on the ended context returns at once.
  worker::Run(ctx, {.loop_name = "odd",
                    .back_off = std::make_shared<OddBackOff>(),
                    .work_timeout = 1s,
                    .work =
                        [&, cancel = cancel](const Context&) {
                          cancel();
                          return ShouldBackOffError();
                        },
                    .clock = &clock});
  EXPECT_EQ(provider->SpansNamed("worker loop: odd").at(0).Text("app.backoff_ms"), "1");
}

}  // namespace
}  // namespace quillbay::worker
