/*
 * Tests the constant and exponential back-offs on a simulated clock with played-back random draws,
 * and Retry's ways of ending: success, a permanent error, a back-off that stops, and a context
 * canceled during a wait. The simulated clock lets tests advance time and wait until a
 * goroutine-like thread is blocked on a timer.
 */
#include "common/backoff.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillbay {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(BackOffTest, ConstantRepeatsItsInterval) {
  ConstantBackOff backoff(milliseconds(250));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(backoff.NextBackOff(), milliseconds(250));
  backoff.Reset();
  EXPECT_EQ(backoff.NextBackOff(), milliseconds(250));
}

// A random source that plays back fixed values.
ExponentialBackOff::RandomSource Playback(std::vector<double> values) {
  // Cycles through values, so one value repeats forever.
  return [values, i = size_t{0}]() mutable { return values[i++ % values.size()]; };
}

TEST(BackOffTest, ExponentialGrowsWithinRandomRangeUpToTheCap) {
  SimulatedClock clock;
  ExponentialBackOff::Options options;
  options.initial_interval = milliseconds(100);
  options.randomization_factor = 0.5;
  options.multiplier = 2;
  options.max_interval = milliseconds(1000);
  // 0 gives the bottom of the range, 0.5 its middle, 0.9999999999 its top.
  ExponentialBackOff backoff(options, clock, Playback({0, 0.5, 0.9999999999}));
  struct Step {
    Duration nominal, next;
  };
  // Each draw uses the next played-back value in turn (0, 0.5, top, 0, 0.5, top): 400ms nominal
  // with the top value gives 200ms + ~400ms = 600ms, and 1000ms with 0.5 gives 1000ms.
  const Step steps[] = {
      {milliseconds(100), milliseconds(50)},     // [50ms, 150ms]
      {milliseconds(200), milliseconds(200)},    // [100ms, 300ms]
      {milliseconds(400), milliseconds(600)},    // [200ms, 600ms]
      {milliseconds(800), milliseconds(400)},    // [400ms, 1200ms]
      {milliseconds(1000), milliseconds(1000)},  // 800ms*2 capped at exactly the maximum
      {milliseconds(1000), milliseconds(1500)},  // the drawn interval may pass the maximum
  };
  for (const Step& s : steps) {
    ASSERT_EQ(backoff.CurrentInterval(), s.nominal);
    // CurrentInterval is checked before the call because NextBackOff advances it.
    EXPECT_EQ(backoff.NextBackOff(), s.next) << "nominal " << FormatDuration(s.nominal);
  }
  backoff.Reset();
  EXPECT_EQ(backoff.CurrentInterval(), milliseconds(100));
}

TEST(BackOffTest, ExponentialDefaultsAndNoRandomnessAtFactorZero) {
  // The default back-off uses its own random generator, so only the range [25ms, 75ms] can be
  // checked.
  ExponentialBackOff defaults;
  EXPECT_EQ(defaults.CurrentInterval(), milliseconds(50));
  Duration first = defaults.NextBackOff();
  EXPECT_GE(first, milliseconds(25));
  EXPECT_LE(first, milliseconds(75));
  // 50ms times the default multiplier 1.5.
  EXPECT_EQ(defaults.CurrentInterval(), milliseconds(75));

  SimulatedClock clock;
  ExponentialBackOff::Options options;
  options.initial_interval = milliseconds(10);
  options.randomization_factor = 0;
  // With factor 0 the delta is 0, so the played-back 0.9 is never used.
  ExponentialBackOff exact(options, clock, Playback({0.9}));
  EXPECT_EQ(exact.NextBackOff(), milliseconds(10));
  // The nominal interval still grows: 10ms * 1.5 = 15ms.
  EXPECT_EQ(exact.NextBackOff(), milliseconds(15));
}

TEST(BackOffTest, ExponentialStopsWhenMaxElapsedTimeWouldPass) {
  SimulatedClock clock;
  ExponentialBackOff::Options options;
  options.initial_interval = milliseconds(300);
  options.randomization_factor = 0;
  options.multiplier = 1;
  options.max_elapsed_time = seconds(1);
  ExponentialBackOff backoff(options, clock);
  // Elapsed 0, 300ms, 600ms: +300ms stays within 1s. At 900ms, 1.2s would pass it.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(backoff.NextBackOff(), milliseconds(300)) << i;
    clock.Advance(milliseconds(300));
  }
  // Elapsed 900ms plus the 300ms draw is 1.2s, past the 1s limit.
  EXPECT_EQ(backoff.NextBackOff(), BackOff::kStop);
  backoff.Reset();
  // Reset restarts elapsed time from the clock's current monotonic reading.
  EXPECT_EQ(backoff.NextBackOff(), milliseconds(300));
}

TEST(BackOffTest, MaxElapsedTimeIgnoresWallClockSteps) {
  SimulatedClock clock;
  ExponentialBackOff::Options options;
  options.initial_interval = milliseconds(300);
  options.randomization_factor = 0;
  options.multiplier = 1;
  options.max_elapsed_time = seconds(1);
  ExponentialBackOff backoff(options, clock);
  // Moves only the wall clock; elapsed time is read on the monotonic reading, which stays at 0.
  clock.SetWallTime(clock.Now() + std::chrono::hours(24));
  EXPECT_EQ(backoff.NextBackOff(), milliseconds(300)) << "a wall jump is no elapsed time";
  clock.SetWallTime(clock.Now() - std::chrono::hours(48));
  clock.Advance(milliseconds(900));
  // Only Advance counts, so the 48-hour step back is ignored.
  EXPECT_EQ(backoff.Elapsed(), milliseconds(900));
  EXPECT_EQ(backoff.NextBackOff(), BackOff::kStop) << "nor does a step back hide real time";
}

// A back-off that allows a fixed number of zero waits.
class Limited final : public BackOff {
 public:
  explicit Limited(int retries) : retries_(retries) {}
  // Post-decrement: after Reset to 2, two calls return 0 and the third returns kStop, giving three
  // attempts.
  Duration NextBackOff() override { return left_-- > 0 ? Duration(0) : kStop; }
  void Reset() override { left_ = retries_; }

 private:
  int retries_, left_ = 0;
};

TEST(RetryTest, StopsOnSuccessPermanentErrorOrBackOff) {
  const Error transient = Error::New("503"), fatal = Error::New("401");
  struct Case {
    const char* name;
    std::vector<Error> results;  // op's results in turn
    int retries;
    Error want;  // compared by identity
    size_t attempts;
  };
  // Each case expects attempts - 1 notifications, one before every wait.
  const Case cases[] = {
      {"success after failures", {transient, transient, Error()}, 5, Error(), 3},
      {"permanent error, unwrapped", {transient, Permanent(fatal)}, 5, fatal, 2},
      {"back-off says stop: last error", {transient, transient, transient}, 2, transient, 3},
  };
  SimulatedClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Limited backoff(c.retries);
    size_t attempts = 0;
    std::vector<Duration> notified;
    Error err = Retry(
        Context::Background(), backoff, clock, [&] { return c.results[attempts++]; },
        [&](const Error&, Duration d) { notified.push_back(d); });
    EXPECT_EQ(err, c.want) << err.Message();
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(notified.size(), c.attempts - 1);
  }
  // A permanent mark further down is found, and the error returned as it is.
  Limited backoff(5);
  // The mark sits under a wrapper, so Retry stops at once but returns the wrapped error unchanged.
  Error wrapped = Wrap(Permanent(fatal), "call");
  EXPECT_EQ(Retry(Context::Background(), backoff, clock, [&] { return wrapped; }), wrapped);
  EXPECT_TRUE(Is(wrapped, fatal));
  // Marking success gives success.
  EXPECT_FALSE(Permanent(Error()));
}

TEST(RetryTest, WaitsOnTheClockAndStopsWhenTheContextEnds) {
  SimulatedClock clock;
  ConstantBackOff backoff(seconds(10));
  auto [ctx, cancel] = WithCancel(Context::Background());
  const Error transient = Error::New("503");
  std::atomic<int> attempts{0};
  Error err;
  // The thread holds its own copy of ctx, so cancel reaches the Retry loop through the shared
  // context.
  std::thread retrying([&, ctx = ctx] {
    err = Retry(ctx, backoff, clock, [&] {
      ++attempts;
      return transient;
    });
  });
  // Blocks until the retry loop is sleeping on one pending timer, so the first attempt has
  // happened.
  ASSERT_TRUE(clock.AwaitTimers(1));
  EXPECT_EQ(attempts, 1);
  clock.Advance(seconds(10));  // the wait ends: a second attempt, then a new wait
  ASSERT_TRUE(clock.AwaitTimers(1));
  EXPECT_EQ(attempts, 2);
  // One second short of the 10s wait, so no third attempt may start.
  clock.Advance(seconds(9));  // not yet
  cancel();                   // during the wait
  retrying.join();
  EXPECT_EQ(err, Canceled());
  EXPECT_EQ(attempts, 2);
  // Canceling during the wait must leave no timer behind on the clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace quillbay
