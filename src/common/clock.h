// Time and timers. Every timed wait in the runner goes through a Clock so that tests can use a
// SimulatedClock and advance time instead of sleeping.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "common/duration.h"
#include "common/mutex.h"

namespace quillbay {

// A pending call made by Clock::AfterFunc. Destroying the handle stops the timer.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call if it has not started; returns true when it did. When the call is
  // running on another thread, waits for it to finish (so its captures may be freed after).
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time: for timestamps. Never subtract two readings to measure a wait; use Monotonic.
  virtual Time Now() const = 0;
  // The monotonic reading: for elapsed time and deadlines, unaffected by wall-clock steps.
  virtual MonoTime Monotonic() const = 0;
  // Calls fn once, after d, on a thread of the clock's. fn must be short and must not block:
  // it typically wakes a waiter or cancels a context.
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;

  // The process's real clock (system time; timers on the monotonic clock). Thread-safe.
  static Clock& Real();

  // Elapsed time since an earlier monotonic reading of this clock.
  Duration Since(MonoTime t) const { return Monotonic() - t; }
};

// A clock that moves only when told. Timers run on the monotonic reading: those due at or
// before the new time fire, in time order, on the thread that calls Advance. Thread-safe.
class SimulatedClock final : public Clock {
 public:
  // The monotonic reading starts at kMonotonicStart.
  static constexpr MonoTime kMonotonicStart = MonoTime(std::chrono::hours(1000));
  explicit SimulatedClock(Time start = Time(std::chrono::hours(24 * 365 * 50)));
  ~SimulatedClock() override;

  Time Now() const override;
  MonoTime Monotonic() const override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves wall and monotonic time forward by d, firing the timers that come due on the way.
  void Advance(Duration d);
  // Steps the wall clock alone, forward or back, as NTP or a VM resume does: the monotonic
  // reading stays and no timer fires.
  void SetWallTime(Time t);
  // Number of timers that have not fired or been stopped.
  size_t PendingTimers() const;
  // Blocks (in real time) until at least n timers are pending: lets a test wait until the code
  // under test has reached its timed wait. Returns false after timeout of real time.
  bool AwaitTimers(size_t n, Duration timeout = std::chrono::seconds(10)) const;
  // Blocks (in real time) until a timer due exactly at `due` is pending: lets a test wait for a
  // particular wait to begin when other timers (deadlines) are pending too. A wall time is
  // taken at the current distance between wall and monotonic time.
  bool AwaitTimerAt(MonoTime due, Duration timeout = std::chrono::seconds(10)) const;
  bool AwaitTimerAt(Time due, Duration timeout = std::chrono::seconds(10)) const;

 private:
  class SimTimer;
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };
  bool StopTimer(uint64_t id) EXCLUDES(mu_);

  mutable Mutex mu_;
  mutable CondVar changed_;                    // signalled when timers are added
  CondVar done_;                               // signalled when a call finishes
  uint64_t running_ GUARDED_BY(mu_) = 0;       // id of the call in progress
  std::thread::id advancing_ GUARDED_BY(mu_);  // thread running that call
  Time now_ GUARDED_BY(mu_);                   // wall time
  MonoTime mono_ GUARDED_BY(mu_) = kMonotonicStart;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::multimap<MonoTime, Entry> timers_ GUARDED_BY(mu_);  // by monotonic due time
};

}  // namespace quillbay
