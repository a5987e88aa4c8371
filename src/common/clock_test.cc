/*
 * Tests drive the simulated clock through Advance, SetWallTime and the Await helpers, checking
 * firing order, the time a callback sees, the split between wall and monotonic readings, and that
 * a dropped handle stops its timer. Two tests use the real clock's background thread, including
 * that Stop blocks on a call in progress.
 */
#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace quillbay {
namespace {

using namespace std::chrono_literals;

TEST(SimulatedClockTest, FiresDueTimersInTimeOrderOnAdvance) {
  SimulatedClock clock;
  Time start = clock.Now();
  std::vector<int> fired;
  auto t3 = clock.AfterFunc(3s, [&] { fired.push_back(3); });
  auto t1 = clock.AfterFunc(1s, [&] { fired.push_back(1); });
  auto t2 = clock.AfterFunc(2s, [&] {
    fired.push_back(2);
    // Reading Now here works because Advance releases its lock while running a callback.
    EXPECT_EQ(clock.Now(), start + 2s);  // time stands at the timer's due time
  });
  clock.Advance(2500ms);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_EQ(clock.Now(), start + 2500ms);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  // t3 was stopped before it came due, so the one-hour advance fires nothing more.
  EXPECT_TRUE(t3->Stop());
  clock.Advance(1h);
  EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  EXPECT_FALSE(t1->Stop());  // already fired
}

TEST(SimulatedClockTest, WallStepsMoveNeitherMonotonicTimeNorTimers) {
  SimulatedClock clock;
  const Time wall = clock.Now();
  const MonoTime mono = clock.Monotonic();
  int fired = 0;
  auto timer = clock.AfterFunc(10s, [&] { ++fired; });
  clock.SetWallTime(wall + 24h);
  EXPECT_EQ(clock.Now(), wall + 24h);
  EXPECT_EQ(clock.Monotonic(), mono);
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(clock.AwaitTimerAt(mono + 10s, 0s));
  // The wall clock is 24h ahead at this point, so Now()+10s maps back to exactly mono+10s.
  EXPECT_TRUE(clock.AwaitTimerAt(clock.Now() + 10s, 0s));  // wall times map at today's offset
  clock.SetWallTime(wall - 24h);
  clock.Advance(9s);
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(clock.Since(mono), 9s);
  clock.Advance(1s);
  EXPECT_EQ(fired, 1);
  // Advance after the backward wall step moves wall time from wall-24h by the full 10s, showing
  // that the step left monotonic time untouched.
  EXPECT_EQ(clock.Now(), wall - 24h + 10s);  // Advance moves both readings
}

TEST(SimulatedClockTest, TimerSetFromACallbackFiresInTheSameAdvance) {
  SimulatedClock clock;
  int fired = 0;
  std::unique_ptr<Timer> inner;
  // The inner timer is set with the clock at start+1s, so it is due at start+2s, within the 5s
  // target of the same Advance.
  auto outer = clock.AfterFunc(1s, [&] { inner = clock.AfterFunc(1s, [&] { ++fired; }); });
  clock.Advance(5s);
  EXPECT_EQ(fired, 1);
}

TEST(SimulatedClockTest, DroppingTheHandleStopsTheTimer) {
  SimulatedClock clock;
  bool fired = false;
  // The returned handle is a temporary destroyed at the end of the statement, and its destructor
  // stops the timer before Advance runs.
  clock.AfterFunc(1s, [&] { fired = true; });
  clock.Advance(2s);
  EXPECT_FALSE(fired);
}

TEST(SimulatedClockTest, AwaitTimersSeesATimerSetOnAnotherThread) {
  SimulatedClock clock;
  std::atomic<bool> fired = false;
  std::unique_ptr<Timer> timer;
  std::thread t([&] { timer = clock.AfterFunc(10s, [&] { fired = true; }); });
  ASSERT_TRUE(clock.AwaitTimers(1));
  t.join();
  clock.Advance(10s);
  EXPECT_TRUE(fired);
}

TEST(RealClockTest, FiresAndStops) {
  std::atomic<int> fired = 0;
  // The one-hour timer stays pending, so Stop returns true for it. The final count of 1 shows its
  // +100 never ran.
  auto stopped = Clock::Real().AfterFunc(1h, [&] { fired += 100; });
  Mutex mu;
  CondVar cv;
  auto timer = Clock::Real().AfterFunc(1ms, [&] {
    MutexLock lock(mu);
    ++fired;
    cv.NotifyAll();
  });
  {
    // Waiting under mu, which the callback holds while notifying, rules out a missed wake-up.
    MutexLock lock(mu);
    while (fired.load() == 0) cv.Wait(mu);
  }
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(timer->Stop());
  EXPECT_EQ(fired, 1);
}

TEST(RealClockTest, StopWaitsForARunningCall) {
  std::atomic<bool> started = false, finished = false;
  auto timer = Clock::Real().AfterFunc(0s, [&] {
    started = true;
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  while (!started) std::this_thread::yield();
  // Called from the test thread, not the clock's, so Stop blocks until the 20ms callback returns.
  timer->Stop();
  EXPECT_TRUE(finished);  // captures may be freed once Stop returns
}

}  // namespace
}  // namespace quillbay
