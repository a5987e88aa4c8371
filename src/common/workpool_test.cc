#include "common/workpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace quillbay {
namespace {

using namespace std::chrono_literals;

// A gate jobs wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    MutexLock lock(mu_);
    ++waiting_;
    changed_.NotifyAll();
    while (!open_) changed_.Wait(mu_);
  }
  void AwaitWaiting(int n) {
    MutexLock lock(mu_);
    while (waiting_ < n) changed_.Wait(mu_);
  }
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    changed_.NotifyAll();
  }

 private:
  Mutex mu_;
  CondVar changed_;
  int waiting_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
};

// A job that blocks does not hold back the next one while the pool may grow; beyond its
// maximum, jobs wait their turn, and every one runs before the destructor returns.
TEST(WorkPoolTest, BlockedJobsGetThreadsUpToTheMaximumAndTheRestWaitTheirTurn) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    WorkPool pool({.max_threads = 3, .idle_limit = 10s});
    for (int i = 0; i < 3; ++i) {
      pool.Run([&] {
        gate.Wait();
        ++ran;
      });
    }
    gate.AwaitWaiting(3);  // three at once: each got a thread
    EXPECT_EQ(pool.Threads(), 3);
    pool.Run([&] { ++ran; });  // queued: no thread is free and none may be added
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(pool.Threads(), 3);
    pool.Run([] { throw std::runtime_error("a job's own failure"); });
    gate.Open();
  }
  EXPECT_EQ(ran, 4);
}

// Threads that have nothing to do end; a later job starts one again.
TEST(WorkPoolTest, IdleThreadsEnd) {
  WorkPool pool({.max_threads = 4, .idle_limit = 20ms});
  std::atomic<int> ran{0};
  for (int round = 0; round < 2; ++round) {
    pool.Run([&] { ++ran; });
    while (ran < round + 1) std::this_thread::yield();
    for (int i = 0; i < 500 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(pool.Threads(), 0) << "round " << round;
  }
}

// One wait at a time, each ending in one run; Stop waits for a run under way and ends the rest.
TEST(PoolTimerTest, ArmsOnceAtATimeAndStopWaitsForTheRun) {
  WorkPool pool({});
  SimulatedClock clock;
  Gate gate;
  std::atomic<int> ran{0};
  PoolTimer timer(clock, pool, [&] {
    ++ran;
    gate.Wait();
  });
  timer.Arm(1s);
  timer.Arm(1s);  // a wait is under way: nothing more
  ASSERT_TRUE(clock.AwaitTimers(1));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(1s);
  gate.AwaitWaiting(1);
  timer.Arm(1s);  // from now on the next wait runs alongside
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    timer.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped);  // the run under way holds Stop back
  gate.Open();
  stopper.join();
  clock.Advance(1s);
  timer.Arm(1s);  // stopped: no more waits
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace quillbay
