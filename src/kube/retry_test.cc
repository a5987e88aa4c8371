/*
 * Tests the retry helpers against a SimulatedClock. A retry runs on a Background thread while the
 * test thread waits for each timer to be armed and advances the clock by exactly the expected
 * wait. Fixed draws make every jittered wait exact.
 */
#include "kube/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/mutex.h"
#include "kube/status.h"

namespace quillbay::k8s {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::function<double()> Fixed(double value) {
  return [value] { return value; };
}

// Accepts every error, so only the schedule's attempt count ends a failing loop.
bool Always(const Error&) { return true; }

// Runs fn on its own thread. On destruction waits for fn to return; if it is still asleep on
// a timer after a while (a failed expectation), advances the clock until it returns.
class Background {
 public:
  Background(SimulatedClock& clock, std::function<void()> fn)
      : clock_(clock), thread_([this, fn = std::move(fn)] {
          fn();
          MutexLock lock(mu_);
          done_ = true;
          finished_.NotifyAll();
        }) {}
  ~Background() {
    // Real time bounds the first wait; after ten seconds, fn is taken to be stuck on a simulated
    // timer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MutexLock lock(mu_);
    while (!done_ && finished_.WaitUntil(mu_, deadline)) {
    }
    // Each advance fires any pending timer. The lock is released meanwhile so fn's thread can take
    // it and set done_.
    while (!done_) {
      lock.Unlock();
      clock_.Advance(std::chrono::hours(1));
      std::this_thread::yield();
      lock.Lock();
    }
    lock.Unlock();
    thread_.join();
  }
  bool done() const {
    MutexLock lock(mu_);
    return done_;
  }

 private:
  SimulatedClock& clock_;
  mutable Mutex mu_;
  CondVar finished_;
  bool done_ GUARDED_BY(mu_) = false;
  // Declared last so that mu_, finished_ and done_ already exist when the thread starts running
  // fn.
  std::thread thread_;
};

// Lets each expected wait elapse on clock, failing when the sleep pending is not exactly it.
void LetWaitsElapse(SimulatedClock& clock, const std::vector<Duration>& waits) {
  for (size_t i = 0; i < waits.size(); ++i) {
    // Waits until the retry thread has armed a timer due exactly at now plus this wait, and fails
    // the test if that returns false.
    ASSERT_TRUE(clock.AwaitTimerAt(clock.Monotonic() + waits[i])) << "wait " << i;
    // Not a moment early.
    clock.Advance(waits[i] - nanoseconds(1));
    // The timer must still be pending one nanosecond before it is due, which shows the wait is not
    // shorter than expected; the last nanosecond then fires it.
    ASSERT_EQ(clock.PendingTimers(), 1u) << "wait " << i;
    clock.Advance(nanoseconds(1));
  }
}

struct ScheduleCase {
  const char* name;
  RetrySchedule schedule;
  double random;
  std::vector<Duration> waits;
};

class ScheduleTest : public testing::TestWithParam<ScheduleCase> {};

TEST_P(ScheduleTest, WaitsBetweenEveryAttemptThenGivesUp) {
  const ScheduleCase& c = GetParam();
  SimulatedClock clock;
  std::vector<MonoTime> attempts;  // written by the retry thread until it ends
  std::vector<Error> errors;
  Error result;
  {
    // The block ends in run's destructor, which joins the thread, so attempts, errors and result
    // are read below without a lock.
    Background run(clock, [&] {
      result = RetryOn(
          [&] {
            attempts.push_back(clock.Monotonic());
            errors.push_back(Errorf("attempt {}", attempts.size()));
            return errors.back();
          },
          Always, c.schedule, clock, Fixed(c.random));
    });
    LetWaitsElapse(clock, c.waits);
  }
  ASSERT_EQ(attempts.size(), c.waits.size() + 1);
  for (size_t i = 0; i < c.waits.size(); ++i) {
    EXPECT_EQ(attempts[i + 1] - attempts[i], c.waits[i]) << "wait " << i;
  }
  // Since Always retries everything, the returned error is the final attempt's own error, and no
  // timer remains afterwards.
  EXPECT_EQ(result, errors.back());
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

std::vector<Duration> Millis(std::initializer_list<double> ms) {
  std::vector<Duration> out;
  // Converts fractional milliseconds to whole nanoseconds. For example, 10.5 becomes 10500000ns,
  // matching DeletionHalfJitter's 10ms*(1+0.1*0.5).
  for (double m : ms) out.push_back(nanoseconds(static_cast<int64_t>(m * 1e6)));
  return out;
}

// Each wait is initial*factor^(n-1)*(1+0.1*random). For example, ExecFullJitter's last wait is
// 10ms*5^5*1.1 = 34375ms.
INSTANTIATE_TEST_SUITE_P(
    Schedules, ScheduleTest,
    testing::Values(
        ScheduleCase{"StandardNoJitter", StandardAPIRetry(), 0.0, Millis({10, 50, 250})},
        ScheduleCase{"StandardFullJitter", StandardAPIRetry(), 1.0, Millis({11, 55, 275})},
        ScheduleCase{"DeletionNoJitter", DeletionRetry(), 0.0, Millis({10, 10, 10, 10})},
        ScheduleCase{"DeletionHalfJitter", DeletionRetry(), 0.5, Millis({10.5, 10.5, 10.5, 10.5})},
        ScheduleCase{"ExecNoJitter", ExecRetry(), 0.0, Millis({10, 50, 250, 1250, 6250, 31250})},
        ScheduleCase{"ExecFullJitter", ExecRetry(), 1.0, Millis({11, 55, 275, 1375, 6875, 34375})}),
    [](const testing::TestParamInfo<ScheduleCase>& p) { return p.param.name; });

TEST(RetryOnTest, NonRetriableErrorEndsAtOnce) {
  SimulatedClock clock;
  // IsRetriable is expected to reject a 404 NotFound, giving one attempt and no timer. No
  // Background thread is needed because nothing sleeps.
  const Error notFound =
      ErrorFromResponse(404, R"({"kind":"Status","reason":"NotFound"})", "GET /");
  int attempts = 0;
  Error err = RetryOn(
      [&] {
        ++attempts;
        return notFound;
      },
      IsRetriable, ExecRetry(), clock, Fixed(0));
  EXPECT_EQ(err, notFound);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RetryOnTest, StopsAtTheFirstNonRetriableErrorAfterRetriableOnes) {
  SimulatedClock clock;
  const Error busy = ErrorFromResponse(429, "", "GET /");
  const Error forbidden =
      ErrorFromResponse(403, R"({"kind":"Status","reason":"Forbidden"})", "GET /");
  int attempts = 0;
  Error result;
  {
    Background run(clock, [&] {
      // Two 429 responses are retried after waits of 10ms and 50ms. The 403 on the third attempt
      // returns at once, even though attempts remain.
      result = RetryOn([&] { return ++attempts < 3 ? busy : forbidden; }, IsRetriable,
                       StandardAPIRetry(), clock, Fixed(0));
    });
    LetWaitsElapse(clock, Millis({10, 50}));
  }
  EXPECT_EQ(result, forbidden);
  EXPECT_EQ(attempts, 3);
}

TEST(RetryOnTest, SuccessEndsTheRetries) {
  SimulatedClock clock;
  int attempts = 0;
  Error result = Error::New("not run");
  {
    Background run(clock, [&] {
      // With a draw of 1.0, the single DeletionRetry wait is 10ms*1.1 = 11ms, and the success on
      // attempt 2 ends the loop.
      result = RetryOn([&] { return ++attempts < 2 ? Error::New("transient") : Error(); }, Always,
                       DeletionRetry(), clock, Fixed(1.0));
    });
    LetWaitsElapse(clock, Millis({11}));
  }
  EXPECT_TRUE(result.ok());
  EXPECT_EQ(attempts, 2);
}

TEST(RetryOnTest, CancellingTheCallersContextDoesNotCutAWaitShort) {
  SimulatedClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> attempts{0};
  Error result = Error::New("not run");
  {
    Background run(clock, [&, &ctx = ctx] {
      // Retries the first error, but returns the context error that the second attempt reports
      // once cancel() has run.
      result = RetryOn([&] { return ++attempts == 1 ? Error::New("transient") : ctx.Err(); },
                       [](const Error& err) { return !IsContextError(err); }, StandardAPIRetry(),
                       clock, Fixed(0));
    });
    // Cancels only after the retry is asleep on its 10ms timer, then checks that one nanosecond
    // short of the wait it is still asleep.
    ASSERT_TRUE(clock.AwaitTimerAt(clock.Monotonic() + milliseconds(10)));
    cancel();
    clock.Advance(milliseconds(10) - nanoseconds(1));
    EXPECT_EQ(attempts.load(), 1);
    EXPECT_FALSE(run.done());
    clock.Advance(nanoseconds(1));
  }
  // The second attempt ran, after the whole wait, and saw the cancellation itself.
  EXPECT_EQ(attempts.load(), 2);
  EXPECT_TRUE(IsContextError(result)) << result.Message();
}

TEST(RetryOnTest, ResultFlavourGivesTheValueOrTheLastError) {
  SimulatedClock clock;
  int attempts = 0;
  Result<int> value = Error::New("not run");
  {
    Background run(clock, [&] {
      value = RetryOn(
          [&]() -> Result<int> {
            if (++attempts < 3) return ErrorFromResponse(504, "", "GET /");
            return 42;
          },
          IsRetriable, StandardAPIRetry(), clock, Fixed(1.0));
    });
    // Two 504 responses with a draw of 1.0 wait 11ms and then 55ms before the third attempt
    // returns 42.
    LetWaitsElapse(clock, Millis({11, 55}));
  }
  ASSERT_TRUE(value.ok()) << value.error().Message();
  EXPECT_EQ(*value, 42);

  const Error gone = Error::New("gone");
  // IsRetriable is expected to reject this plain error. The call runs on the test thread, where a
  // sleep would hang with nobody advancing the clock.
  Result<int> failed = RetryOn([&]() -> Result<int> { return gone; }, IsRetriable,
                               StandardAPIRetry(), clock, Fixed(0));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), gone);
}

}  // namespace
}  // namespace quillbay::k8s
