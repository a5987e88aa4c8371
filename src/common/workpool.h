// Threads on loan for short blocking jobs (an HTTP call, a snapshot of a pod) of activities that
// have no thread of their own, because they wait for a timer or an event most of their life: a
// job runs on an idle thread of the pool, or on a new one while fewer than the maximum run, and a
// thread that stays idle for a while ends. Twenty tasks that sit quietly then hold no thread for
// their step output or their pod's description; a burst of work borrows a few.
//
//   WorkPool pool({});
//   pool.Run([this] { Flush(); });   // returns at once
//
// Jobs run in the order they were given when threads are scarce, and concurrently otherwise:
// an owner whose jobs must not overlap serializes them itself. The pool must outlive the
// objects whose jobs it runs, and a job must not hold the last reference to the pool.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "common/clock.h"
#include "common/duration.h"
#include "common/mutex.h"

namespace quillbay {

class WorkPool {
 public:
  struct Options {
    int max_threads = 8;
    // An idle thread ends after this: each one holds its stack and its allocator cache.
    Duration idle_limit = std::chrono::seconds(2);
  };

  explicit WorkPool(Options options);
  // Runs what was given and is still queued, then joins every thread.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues job; it runs soon on a thread of the pool. An exception escaping it is swallowed (the
  // job's owner handles its own failures). Thread-safe; never blocks; not after the destructor
  // started.
  void Run(std::function<void()> job) EXCLUDES(mu_);

  // Threads now alive; a snapshot, for tests.
  int Threads() const EXCLUDES(mu_);

 private:
  void Work(std::list<std::thread>::iterator self) EXCLUDES(mu_);
  void JoinFinishedLocked() REQUIRES(mu_);

  const Options options_;
  mutable Mutex mu_;
  CondVar work_;  // a job was queued, or the pool stops
  std::list<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::list<std::thread> threads_ GUARDED_BY(mu_);   // alive
  std::list<std::thread> finished_ GUARDED_BY(mu_);  // ended, not joined yet
  int idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

// A job that runs on a pool a while after it was armed: one wait at a time, each ending in one
// run of the job. An activity that waits for minutes or hours between short jobs (a flush tick,
// a keep-alive write) then holds a timer, not a thread.
//
//   PoolTimer tick(clock, pool, [this] { Flush(); });
//   tick.Arm(500ms);  // does nothing while a wait is under way
//   tick.Stop();      // no more runs; returns once none is queued or running
class PoolTimer {
 public:
  // clock and pool must outlive the timer.
  PoolTimer(Clock& clock, WorkPool& pool, std::function<void()> job);
  ~PoolTimer();  // stops it
  PoolTimer(const PoolTimer&) = delete;
  PoolTimer& operator=(const PoolTimer&) = delete;

  // Starts a wait of d, unless one is under way or the timer was stopped; the job then runs on
  // the pool. The job may arm the next wait. Thread-safe; never blocks.
  void Arm(Duration d) EXCLUDES(mu_);
  // No more waits or runs; returns once no run is queued or under way. Idempotent; not from the
  // job.
  void Stop() EXCLUDES(mu_);

 private:
  void Fire() EXCLUDES(mu_);

  Clock& clock_;
  WorkPool& pool_;
  const std::function<void()> job_;
  Mutex mu_;
  CondVar ran_;  // a queued run has ended
  bool stopped_ GUARDED_BY(mu_) = false;
  std::unique_ptr<Timer> timer_ GUARDED_BY(mu_);  // set while a wait is under way
  int queued_ GUARDED_BY(mu_) = 0;                // runs given to the pool, not ended
};

}  // namespace quillbay
