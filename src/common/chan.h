// Channels: an unbuffered hand-over and bounded queues, and Select over several of them.
//
//   Chan<Task> tasks;                       // capacity 0: Send returns once a receiver took it
//   Chan<Event> inbox(64);                  // a bounded queue: Send blocks while it is full
//
//   Result<size_t> fired = Select(ctx,
//       OnReceive(inbox, [&](Event e) { Handle(e); }),
//       OnReceive(tasks, [&](Task t) { Run(t); }),
//       OnTimeout(clock, 30s));
//
// Every blocked caller is one sync_internal::Waiter that is completed exactly once, under its
// own lock, by whichever event reaches it first: a peer on a channel, the context, or a timer.
// A value moves between two blocked parties only while both are claimed together, so a value
// is never taken twice, never lost, and never taken from a sender that has already returned.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"
#include "common/mutex.h"

namespace quillbay {

// The error of a send on, or a receive from a drained, closed channel ("channel closed").
const Error& ChanClosed();

// Select's error when the channel of the receive case `index` is closed and drained.
// Is(err, ChanClosed()) holds.
class ChanClosedCase final : public ErrorNode {
 public:
  explicit ChanClosedCase(size_t index) : index_(index) {}
  size_t index() const { return index_; }
  std::string Message() const override;
  bool Is(const Error& target) const override { return target == ChanClosed(); }

 private:
  size_t index_;
};

namespace sync_internal {

inline constexpr int kPending = -1;
inline constexpr int kContextEnded = -2;

// One blocked call. Its outcome is set once; whoever sets it may first move a value under the
// same lock. Owners share it (shared_ptr) with the context and timer callbacks that may
// complete it late. Thread-safe.
class Waiter {
 public:
  // Sets the outcome unless one is set, running fill() first under the lock. True when this
  // call set it.
  template <typename Fill>
  bool Complete(int outcome, Fill&& fill) {
    MutexLock lock(mu_);
    if (outcome_ != kPending) return false;
    fill();
    outcome_ = outcome;
    cv_.NotifyAll();
    return true;
  }
  bool Complete(int outcome) {
    return Complete(outcome, [] {});
  }

  enum class Pair { kBoth, kFirstDone, kSecondDone };
  // Completes a and b together, or neither: kFirstDone or kSecondDone names one that already
  // had an outcome (a is checked first).
  template <typename Fill>
  static Pair CompleteBoth(Waiter& a, int outcome_a, Waiter& b, int outcome_b, Fill&& fill) {
    MutexLockPair both(a.mu_, b.mu_);
    if (a.outcome_ != kPending) return Pair::kFirstDone;
    if (b.outcome_ != kPending) return Pair::kSecondDone;
    fill();
    a.outcome_ = outcome_a;
    b.outcome_ = outcome_b;
    a.cv_.NotifyAll();
    b.cv_.NotifyAll();
    return Pair::kBoth;
  }

  bool Pending() const {
    MutexLock lock(mu_);
    return outcome_ == kPending;
  }

  // Blocks until the outcome is set and returns it.
  int Wait() {
    MutexLock lock(mu_);
    while (outcome_ == kPending) cv_.Wait(mu_);
    return outcome_;
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  int outcome_ GUARDED_BY(mu_) = kPending;
};

// Stops the process on a misuse the design declares fatal (such as over-releasing).
[[noreturn]] void Fatal(std::string_view message);

// Where Select starts looking, so that no ready case starves the others.
size_t RandomStart(size_t n);

}  // namespace sync_internal

template <typename T, typename F>
class RecvCase;

// A channel of T values. Capacity 0 is a hand-over: a send completes only when a receiver has
// taken the value. Capacity n > 0 is a FIFO queue of up to n values. Not copyable or movable;
// share it by reference. All operations are thread-safe. Nobody may be blocked on a channel
// when it is destroyed.
template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Hands value to a receiver, or queues it, blocking while neither is possible. Success means
  // the value was taken (capacity 0) or queued. Errors: the context's own when it ends first,
  // ChanClosed() when the channel is or gets closed. On error nothing was handed over and the
  // argument is left as it was (not moved from), so the caller still owns the value.
  Error Send(const Context& ctx, T&& value);
  Error Send(const Context& ctx, const T& value) {
    T copy(value);
    return Send(ctx, std::move(copy));
  }

  // Send without blocking: true when a waiting receiver took the value (capacity 0 needs one)
  // or it was queued. False when that would block or the channel is closed; the argument is
  // then left as it was.
  bool TrySend(T&& value);
  bool TrySend(const T& value) {
    T copy(value);
    return TrySend(std::move(copy));
  }

  // The oldest queued value, or a sender's. Errors: the context's own when it ends first,
  // ChanClosed() once the channel is closed and drained.
  Result<T> Receive(const Context& ctx);

  // Receive without blocking: a value when one is queued or a sender is waiting.
  std::optional<T> TryReceive();

  // Closes the channel: blocked and later senders get ChanClosed(); receivers take what is
  // queued, then get ChanClosed(). Closing again is harmless.
  void Close();

  // Calls fn whenever a receiver takes a queued value, so that a producer that cannot block
  // (an event loop) learns when a full queue has room again. fn runs on the receiver's thread
  // with the channel locked: it must be short, must not block and must not use this channel.
  // Set it before the channel is shared.
  void SetOnTake(std::function<void()> fn) { on_take_ = std::move(fn); }

  // Number of values queued (always 0 for a hand-over); a snapshot.
  size_t Len() const {
    MutexLock lock(mu_);
    return buffer_.size();
  }
  size_t Capacity() const { return capacity_; }
  // Numbers of senders and receivers (Receive or Select) blocked now, counting those just
  // woken that have not returned yet; snapshots, for metrics and tests.
  size_t WaitingSenders() const {
    MutexLock lock(mu_);
    return senders_.size();
  }
  size_t WaitingReceivers() const {
    MutexLock lock(mu_);
    return receivers_.size();
  }

 private:
  template <typename U, typename F>
  friend class RecvCase;

  using Waiter = sync_internal::Waiter;
  static constexpr int kSent = 0;
  static constexpr int kClosed = 1;

  struct SendEntry {
    std::shared_ptr<Waiter> waiter;
    T* value;  // the blocked sender's argument
  };
  struct RecvEntry {
    std::shared_ptr<Waiter> waiter;
    int outcome;             // what the waiter is completed with when this entry fires
    std::optional<T>* slot;  // receives the value; left empty when the channel closes
  };
  enum class Take { kNone, kValue, kClosed, kSelfDone };

  Take TakeLocked(std::optional<T>* slot, Waiter* self, int outcome) REQUIRES(mu_);
  bool GiveLocked(T& value) REQUIRES(mu_);
  void RefillLocked() REQUIRES(mu_);

  const size_t capacity_;
  std::function<void()> on_take_;  // set before sharing, read-only after
  mutable Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::deque<T> buffer_ GUARDED_BY(mu_);
  std::list<SendEntry> senders_ GUARDED_BY(mu_);    // blocked senders, oldest first
  std::list<RecvEntry> receivers_ GUARDED_BY(mu_);  // blocked receivers, oldest first
  // An entry is erased only by the call that added it; others skip entries whose waiter has
  // an outcome. Each side looks for the other before it waits, so a channel never holds a
  // pending sender and a pending receiver at once.
};

// A receive case of Select: when it fires, handler is called with the value on Select's
// thread before Select returns. Build it with OnReceive; use it only as a Select argument.
template <typename T, typename F>
class RecvCase {
 public:
  RecvCase(Chan<T>& chan, F handler) : chan_(chan), handler_(std::move(handler)) {}

  // The Select protocol.
  bool Poll() {
    MutexLock lock(chan_.mu_);
    auto took = chan_.TakeLocked(&slot_, nullptr, 0);
    return took == Chan<T>::Take::kValue || took == Chan<T>::Take::kClosed;
  }
  // True when the waiter has an outcome (set here or elsewhere): stop registering.
  bool Register(const std::shared_ptr<sync_internal::Waiter>& waiter, int index) {
    MutexLock lock(chan_.mu_);
    auto took = chan_.TakeLocked(&slot_, waiter.get(), index);
    if (took != Chan<T>::Take::kNone) return true;
    entry_ = chan_.receivers_.insert(chan_.receivers_.end(), {waiter, index, &slot_});
    registered_ = true;
    return false;
  }
  void Deregister() {
    if (!registered_) return;
    MutexLock lock(chan_.mu_);
    chan_.receivers_.erase(entry_);
    registered_ = false;
  }
  Error Fire(size_t index) {
    if (!slot_) return Error::Make<ChanClosedCase>(index);
    handler_(std::move(*slot_));
    return Error();
  }

 private:
  Chan<T>& chan_;
  F handler_;
  std::optional<T> slot_;
  bool registered_ = false;
  typename std::list<typename Chan<T>::RecvEntry>::iterator entry_;
};

// A case that fires after d on clock; no timer at all when d is empty.
class TimeoutCase {
 public:
  TimeoutCase(Clock& clock, std::optional<Duration> d) : clock_(clock), d_(d) {}

  bool Poll() const { return d_ && *d_ <= Duration(0); }
  bool Register(const std::shared_ptr<sync_internal::Waiter>& waiter, int index) {
    if (d_) timer_ = clock_.AfterFunc(*d_, [waiter, index] { waiter->Complete(index); });
    return false;
  }
  void Deregister() { timer_.reset(); }  // stops the timer, waiting for a call in progress
  Error Fire(size_t) { return Error(); }

 private:
  Clock& clock_;
  std::optional<Duration> d_;
  std::unique_ptr<Timer> timer_;
};

template <typename T, typename F>
RecvCase<T, std::decay_t<F>> OnReceive(Chan<T>& chan, F&& handler) {
  return RecvCase<T, std::decay_t<F>>(chan, std::forward<F>(handler));
}

inline TimeoutCase OnTimeout(Clock& clock, std::optional<Duration> d) {
  return TimeoutCase(clock, d);
}

namespace sync_internal {

// Calls f on element i of t (a runtime index), returning what f returns.
template <typename R, typename Tuple, typename F, size_t... I>
R VisitAt(Tuple& t, size_t i, F&& f, std::index_sequence<I...>) {
  R result{};
  ((i == I ? (result = f(std::get<I>(t)), true) : false) || ...);
  return result;
}

}  // namespace sync_internal

// Waits until one case fires and returns its index (0-based, in argument order). The fired
// receive case's handler has been called with the value; a timeout case just fires. A context
// that has already ended wins over ready cases; otherwise, among cases ready at once, one is
// picked at random. Errors: the context's own when it ends first; ChanClosedCase (matching
// ChanClosed()) when a receive case's channel is closed and drained. Values are taken
// atomically: a value is taken by exactly one receiver, and never after its sender returned.
template <typename... Cases>
Result<size_t> Select(const Context& ctx, Cases&&... cases) {
  using sync_internal::VisitAt;
  constexpr size_t n = sizeof...(Cases);
  static_assert(n > 0, "Select needs at least one case");
  using Seq = std::index_sequence_for<Cases...>;
  if (Error err = ctx.Err()) return err;
  auto all = std::forward_as_tuple(cases...);
  auto fire = [&](size_t i) -> Result<size_t> {
    Error err = VisitAt<Error>(
        all, i, [&](auto& c) { return c.Fire(i); }, Seq{});
    if (err) return err;
    return i;
  };

  const size_t start = sync_internal::RandomStart(n);
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    if (VisitAt<bool>(
            all, i, [](auto& c) { return c.Poll(); }, Seq{}))
      return fire(i);
  }

  auto waiter = std::make_shared<sync_internal::Waiter>();
  // Undone on every way out, so that no channel or timer keeps a pointer into this frame.
  struct Registration {
    decltype(all)& cases;
    AfterFuncHandle handle;
    bool active = true;
    void Release() {
      if (!active) return;
      active = false;
      handle.Stop();
      std::apply([](auto&... c) { (c.Deregister(), ...); }, cases);
    }
    ~Registration() { Release(); }
  } registration{all, ctx.AfterFunc([waiter] { waiter->Complete(sync_internal::kContextEnded); })};
  for (size_t k = 0; k < n && waiter->Pending(); ++k) {
    size_t i = (start + k) % n;
    auto reg = [&](auto& c) { return c.Register(waiter, static_cast<int>(i)); };
    if (VisitAt<bool>(all, i, reg, Seq{})) break;
  }
  const int outcome = waiter->Wait();
  registration.Release();
  if (outcome == sync_internal::kContextEnded) return ctx.Err();
  return fire(static_cast<size_t>(outcome));
}

// --- Chan implementation ---

template <typename T>
typename Chan<T>::Take Chan<T>::TakeLocked(std::optional<T>* slot, Waiter* self, int outcome) {
  if (!buffer_.empty()) {
    T& front = buffer_.front();
    auto move_front = [&] { slot->emplace(std::move(front)); };
    if (self == nullptr) {
      move_front();
    } else if (!self->Complete(outcome, move_front)) {
      return Take::kSelfDone;
    }
    buffer_.pop_front();
    RefillLocked();
    if (on_take_) on_take_();
    return Take::kValue;
  }
  for (SendEntry& sender : senders_) {
    auto move_value = [&] { slot->emplace(std::move(*sender.value)); };
    if (self == nullptr) {
      if (sender.waiter->Complete(kSent, move_value)) return Take::kValue;
      continue;
    }
    switch (Waiter::CompleteBoth(*self, outcome, *sender.waiter, kSent, move_value)) {
      case Waiter::Pair::kBoth:
        return Take::kValue;
      case Waiter::Pair::kFirstDone:
        return Take::kSelfDone;
      case Waiter::Pair::kSecondDone:
        continue;  // that sender has given up; try the next
    }
  }
  if (closed_) {
    if (self != nullptr && !self->Complete(outcome)) return Take::kSelfDone;
    return Take::kClosed;
  }
  return Take::kNone;
}

template <typename T>
bool Chan<T>::GiveLocked(T& value) {
  for (RecvEntry& receiver : receivers_) {
    if (receiver.waiter->Complete(receiver.outcome,
                                  [&] { receiver.slot->emplace(std::move(value)); })) {
      return true;
    }
  }
  if (buffer_.size() < capacity_) {
    buffer_.push_back(std::move(value));
    return true;
  }
  return false;
}

// Moves blocked senders' values into the queue while it has room. A completed sender cannot
// return before it takes mu_ to erase its entry, so its value may move after the completion.
template <typename T>
void Chan<T>::RefillLocked() {
  for (SendEntry& sender : senders_) {
    if (buffer_.size() >= capacity_) return;
    if (sender.waiter->Complete(kSent)) buffer_.push_back(std::move(*sender.value));
  }
}

template <typename T>
Error Chan<T>::Send(const Context& ctx, T&& value) {
  if (Error err = ctx.Err()) return err;
  auto waiter = std::make_shared<Waiter>();
  typename std::list<SendEntry>::iterator entry;
  {
    MutexLock lock(mu_);
    if (closed_) return ChanClosed();
    if (GiveLocked(value)) return Error();
    entry = senders_.insert(senders_.end(), {waiter, &value});
  }
  AfterFuncHandle handle =
      ctx.AfterFunc([waiter] { waiter->Complete(sync_internal::kContextEnded); });
  const int outcome = waiter->Wait();
  handle.Stop();
  {
    MutexLock lock(mu_);
    senders_.erase(entry);
  }
  if (outcome == kSent) return Error();
  if (outcome == kClosed) return ChanClosed();
  return ctx.Err();
}

template <typename T>
bool Chan<T>::TrySend(T&& value) {
  MutexLock lock(mu_);
  return !closed_ && GiveLocked(value);
}

template <typename T>
Result<T> Chan<T>::Receive(const Context& ctx) {
  std::optional<T> got;
  Result<size_t> fired = Select(ctx, OnReceive(*this, [&](T v) { got.emplace(std::move(v)); }));
  if (!fired.ok()) {
    if (Is(fired.error(), ChanClosed())) return ChanClosed();
    return fired.error();
  }
  return std::move(*got);
}

template <typename T>
std::optional<T> Chan<T>::TryReceive() {
  std::optional<T> slot;
  MutexLock lock(mu_);
  TakeLocked(&slot, nullptr, 0);
  return slot;
}

template <typename T>
void Chan<T>::Close() {
  MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  // Receivers block only on an empty queue, so each of them is told the channel is drained.
  for (RecvEntry& receiver : receivers_) receiver.waiter->Complete(receiver.outcome);
  for (SendEntry& sender : senders_) sender.waiter->Complete(kClosed);
}

}  // namespace quillbay
