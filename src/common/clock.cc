/*
 * Implements the real and simulated clocks, each keeping pending timers in a multimap ordered by
 * due time, with every entry carrying a numeric id that its handle uses to find it. The real
 * clock's single background thread sleeps until the earliest entry is due, takes it out and calls
 * it with the mutex released; the simulated clock does the same work on the thread calling
 * Advance. Stopping searches the map by id. When the entry is gone but its call is still in
 * progress, Stop waits until the running id is cleared, except on the thread making that call,
 * which would wait on itself forever.
 */
#include "common/clock.h"

#include <thread>

namespace quillbay {

namespace {

using Steady = std::chrono::steady_clock;

// One thread runs the callbacks of all real timers, in due order.
class RealClock final : public Clock {
 public:
  // thread_ is declared last, so the mutex, condition variables and map are constructed before
  // Loop starts using them.
  RealClock() : thread_([this] { Loop(); }) {}
  // Setting stopping_ under the lock before notifying means Loop sees it whether it is already
  // waiting or about to wait; timers still pending are destroyed with the map without being
  // called.
  ~RealClock() override {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    wake_.NotifyAll();
    thread_.join();
  }

  Time Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return Steady::now(); }

  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // The map is keyed by due time, so finding an id takes a linear scan. Erasing the first entry
  // wakes the loop so it stops waiting for a due time that no longer exists. Returns true only
  // when the removal prevented the call.
  bool StopTimer(uint64_t id) {
    MutexLock lock(mu_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.id == id) {
        bool first = it == timers_.begin();
        timers_.erase(it);
        if (first) wake_.NotifyAll();
        return true;
      }
    }
    // Not pending: it ran, is running, or was stopped. Wait for a running call to finish,
    // unless we are that call.
    if (running_ == id && std::this_thread::get_id() != thread_.get_id()) {
      while (running_ == id) done_.Wait(mu_);
    }
    return false;
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> fn;
  };

  void Loop() {
    MutexLock lock(mu_);
    while (!stopping_) {
      if (timers_.empty()) {
        wake_.Wait(mu_);
        continue;
      }
      auto first = timers_.begin();
      // Wakes when the due time passes or on a notify (an earlier timer, a removed first entry,
      // stopping), then re-examines the map from the top.
      if (first->first > Steady::now()) {
        // A copy: the wait reads it again after waking, when the entry may have been erased.
        const Steady::time_point due = first->first;
        wake_.WaitUntil(mu_, due);
        continue;
      }
      // The entry leaves the map before the unlock, so a concurrent StopTimer finds nothing to
      // erase and waits on running_ instead.
      Entry entry = std::move(first->second);
      timers_.erase(first);
      running_ = entry.id;
      // The callback runs unlocked so it can call AfterFunc or Stop on this clock without
      // deadlocking.
      lock.Unlock();
      entry.fn();
      entry.fn = nullptr;  // drop captures before reporting the call as finished
      lock.Lock();
      running_ = 0;
      done_.NotifyAll();
    }
  }

  Mutex mu_;
  CondVar wake_;  // new first timer, or stopping
  CondVar done_;  // a call finished
  bool stopping_ GUARDED_BY(mu_) = false;
  // Ids start at 1 so that 0 in running_ can mean no call in progress.
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  uint64_t running_ GUARDED_BY(mu_) = 0;  // id of the call in progress
  // A multimap allows equal due times; an equal key is inserted after the existing ones, so such
  // timers run in the order they were added.
  std::multimap<Steady::time_point, Entry> timers_ GUARDED_BY(mu_);
  std::thread thread_;

  friend class RealTimer;
};

class RealTimer final : public Timer {
 public:
  RealTimer(RealClock* clock, uint64_t id) : clock_(clock), id_(id) {}
  ~RealTimer() override { Stop(); }
  bool Stop() override { return clock_->StopTimer(id_); }

 private:
  RealClock* clock_;
  uint64_t id_;
};

std::unique_ptr<Timer> RealClock::AfterFunc(Duration d, std::function<void()> fn) {
  uint64_t id;
  {
    MutexLock lock(mu_);
    id = next_id_++;
    auto it = timers_.emplace(Steady::now() + d, Entry{id, std::move(fn)});
    // Only a new first entry moves the loop's wake-up earlier. An entry with the same due time as
    // the current first lands after it and causes no notify.
    if (it == timers_.begin()) wake_.NotifyAll();
  }
  return std::make_unique<RealTimer>(this, id);
}

}  // namespace

// A function-local static, so it is built, and its thread started, on the first call; C++ makes
// that initialization thread-safe.
Clock& Clock::Real() {
  static RealClock clock;
  return clock;
}

class SimulatedClock::SimTimer final : public Timer {
 public:
  SimTimer(SimulatedClock* clock, uint64_t id) : clock_(clock), id_(id) {}
  ~SimTimer() override { Stop(); }
  bool Stop() override { return clock_->StopTimer(id_); }

 private:
  SimulatedClock* clock_;
  uint64_t id_;
};

SimulatedClock::SimulatedClock(Time start) : now_(start) {}
SimulatedClock::~SimulatedClock() = default;

Time SimulatedClock::Now() const {
  MutexLock lock(mu_);
  return now_;
}

MonoTime SimulatedClock::Monotonic() const {
  MutexLock lock(mu_);
  return mono_;
}

void SimulatedClock::SetWallTime(Time t) {
  MutexLock lock(mu_);
  now_ = t;
}

// Due times count from mono_, so a timer set from inside a callback during Advance is measured
// from that callback's due time.
std::unique_ptr<Timer> SimulatedClock::AfterFunc(Duration d, std::function<void()> fn) {
  uint64_t id;
  {
    MutexLock lock(mu_);
    id = next_id_++;
    timers_.emplace(mono_ + d, Entry{id, std::move(fn)});
  }
  changed_.NotifyAll();
  return std::make_unique<SimTimer>(this, id);
}

bool SimulatedClock::StopTimer(uint64_t id) {
  MutexLock lock(mu_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.id == id) {
      timers_.erase(it);
      return true;
    }
  }
  // Comparing with advancing_ keeps a callback that stops its own timer from waiting on itself.
  if (running_ == id && std::this_thread::get_id() != advancing_) {
    while (running_ == id) done_.Wait(mu_);
  }
  return false;
}

// Timers at +1s, +2s and +3s with Advance(2500ms): the +1s and +2s timers fire, each seeing the
// clock at its own due time, then the clock settles at +2.5s. The loop re-reads the first entry
// each time, so timers added by callbacks are included.
void SimulatedClock::Advance(Duration d) {
  MutexLock lock(mu_);
  const MonoTime target = mono_ + d;
  while (!timers_.empty() && timers_.begin()->first <= target) {
    auto first = timers_.begin();
    // A timer already due at or before mono_ fires without moving time backward.
    if (first->first > mono_) {
      now_ += first->first - mono_;  // wall time moves with monotonic time
      mono_ = first->first;
    }
    Entry entry = std::move(first->second);
    timers_.erase(first);
    running_ = entry.id;
    advancing_ = std::this_thread::get_id();
    lock.Unlock();
    entry.fn();
    entry.fn = nullptr;
    lock.Lock();
    running_ = 0;
    done_.NotifyAll();
  }
  if (target > mono_) {
    now_ += target - mono_;
    mono_ = target;
  }
}

size_t SimulatedClock::PendingTimers() const {
  MutexLock lock(mu_);
  return timers_.size();
}

bool SimulatedClock::AwaitTimers(size_t n, Duration timeout) const {
  const auto deadline = Steady::now() + timeout;
  MutexLock lock(mu_);
  while (timers_.size() < n) {
    // After a timeout the size is checked once more, so a timer added just as the deadline passed
    // still counts.
    if (!changed_.WaitUntil(mu_, deadline)) return timers_.size() >= n;
  }
  return true;
}

bool SimulatedClock::AwaitTimerAt(MonoTime due, Duration timeout) const {
  const auto deadline = Steady::now() + timeout;
  MutexLock lock(mu_);
  while (timers_.count(due) == 0) {
    if (!changed_.WaitUntil(mu_, deadline)) return timers_.count(due) > 0;
  }
  return true;
}

// The wall time is converted using the current offset. With wall moved to W+24h and mono at M, a
// due time of W+24h+10s maps to M+10s; a later SetWallTime does not affect a conversion already
// made.
bool SimulatedClock::AwaitTimerAt(Time due, Duration timeout) const {
  MonoTime mono_due;
  {
    MutexLock lock(mu_);
    mono_due = mono_ + (due - now_);
  }
  return AwaitTimerAt(mono_due, timeout);
}

}  // namespace quillbay
