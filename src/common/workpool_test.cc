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

}  // namespace
}  // namespace quillbay
