// Coordination of threads: WaitGroup, TaskGroup (the first failure cancels the rest) and a
// weighted, first-come first-served Semaphore. Channels and Select are in common/chan.h.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/chan.h"
#include "common/context.h"
#include "common/errors.h"
#include "common/mutex.h"

namespace quillbay {

// Waits for a collection of activities to finish: Add before starting each, Done when each
// ends, Wait for the count to reach zero. Thread-safe.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n (which may be negative) to the count; reaching zero releases every waiter. A count
  // below zero is a programming error and stops the process.
  void Add(int64_t n);
  void Done() { Add(-1); }

  // Blocks until the count is zero.
  void Wait();
  // Blocks until the count is zero (success) or ctx ends (its error).
  Error Wait(const Context& ctx);

 private:
  Mutex mu_;
  int64_t count_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<sync_internal::Waiter>> waiters_ GUARDED_BY(mu_);
};

// A group of threads working on one job. Each member gets the group's context, which ends
// when the first member fails, when the parent ends, or when Wait returns. Every thread is
// joined by Wait or, at the latest, by the destructor.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  // Cancels the group's context and joins every member.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context passed to members.
  const Context& context() const { return ctx_; }

  // Starts fn(context()) on a new thread. A returned error, or an exception escaping fn (turned
  // into an error), cancels the group's context; the first one is kept for Wait. Thread-safe;
  // members may start more members.
  void Go(std::function<Error(const Context&)> fn);

  // Joins every member, including those started meanwhile, then cancels the group's context.
  // Returns the first member error, or success. Call it from one thread at a time.
  Error Wait();

 private:
  explicit TaskGroup(std::pair<Context, CancelFunc> cancellable);
  void Fail(Error err);

  Context ctx_;
  CancelFunc cancel_;
  Mutex mu_;
  std::list<std::thread> threads_ GUARDED_BY(mu_);  // started and not yet joined
  Error first_ GUARDED_BY(mu_);
};

// A weighted semaphore of fixed capacity. Waiters are served in arrival order: a large request
// at the head is not overtaken by smaller ones behind it. Thread-safe.
class Semaphore {
 public:
  // capacity must be positive.
  explicit Semaphore(int64_t capacity);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes n units, blocking until they are free and every earlier waiter is served. Errors: the
  // context's own when it ends first (nothing is taken), or an error at once when n exceeds the
  // capacity. If the units are granted just as the context ends, Acquire succeeds.
  Error Acquire(const Context& ctx, int64_t n = 1);

  // Takes n units without blocking: true when they were free and nobody is waiting.
  bool TryAcquire(int64_t n = 1);

  // Gives back n units and serves the waiters that now fit. Releasing more than is held is a
  // programming error and stops the process.
  void Release(int64_t n = 1);

  int64_t Capacity() const { return capacity_; }
  // Units held now; a snapshot.
  int64_t InUse() const;
  // Number of Acquire calls blocked now, counting those just woken that have not returned yet;
  // a snapshot.
  size_t Waiting() const;

 private:
  struct Request {
    int64_t n;
    std::shared_ptr<sync_internal::Waiter> waiter;
  };
  bool AnyPendingLocked() const REQUIRES(mu_);
  void GrantLocked() REQUIRES(mu_);

  const int64_t capacity_;
  mutable Mutex mu_;
  int64_t used_ GUARDED_BY(mu_) = 0;
  // Blocked Acquire calls, oldest first; each is erased by its own call, others skip it once
  // it has an outcome.
  std::list<Request> queue_ GUARDED_BY(mu_);
};

}  // namespace quillbay
