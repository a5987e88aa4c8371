// Cancellation contexts.
//
// Every operation that can block takes a Context. A Context carries an optional cancellation
// (explicit, by deadline, or inherited from its parent) and typed values (the observability
// provider, the current span, trace baggage). Contexts are immutable values, cheap to copy and
// safe to share between threads; deriving one never changes the parent.
//
//   auto [ctx, cancel] = WithCancel(parent);   // cancel() ends ctx and its descendants
//   auto [ctx, cancel] = WithTimeout(parent, 5s);
//   Detached(ctx)                              // same values, never cancelled
//
// A context that has ended reports Canceled() or DeadlineExceeded() from Err(). Blocking code
// waits on it with Wait/WaitFor, AfterFunc, SleepFor, or the channel Select of common/chan.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/clock.h"
#include "common/errors.h"

namespace quillbay {

namespace context_internal {
struct Node;
struct CancelState;
}  // namespace context_internal

// The error of a context ended by its cancel function ("context canceled").
const Error& Canceled();
// The error of a context whose deadline passed ("context deadline exceeded").
const Error& DeadlineExceeded();
// True when err is or wraps Canceled() or DeadlineExceeded().
bool IsContextError(const Error& err);

// A typed key for context values; its address is its identity. Define keys as static objects.
template <typename T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  const char* name() const { return name_; }

 private:
  const char* name_;
};

// Stops a pending AfterFunc call.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  // Prevents the call if it has not started; true when it did. Does not wait for a call that is
  // already running, so callbacks should own what they touch (capture shared_ptrs), or be
  // registered through OnContextEnd (common/wakeup.h), whose Disarm waits.
  bool Stop();

 private:
  friend class Context;
  AfterFuncHandle(std::weak_ptr<context_internal::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::weak_ptr<context_internal::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never ends, carries no values.
  static Context Background();

  // Empty while the context is active; Canceled() or DeadlineExceeded() once it has ended.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  // The wall time at which the context ends by itself, if any, as reckoned when it was made
  // (the wait itself runs on monotonic time).
  std::optional<Time> Deadline() const;

  // Blocks until the context ends. Never returns for a context that cannot end.
  void Wait() const;
  // Blocks until the context ends or d of real time passes; true when it ended.
  bool WaitFor(Duration d) const;

  // Calls fn once when the context ends, on the thread that ends it (at once on this thread
  // when it already has). fn must be short and must not block or take locks held by whoever
  // cancels. Nothing is called for a context that cannot end.
  AfterFuncHandle AfterFunc(std::function<void()> fn) const;

  // The value stored under key by the nearest WithValue, or nullptr.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend Context WithValueErased(const Context&, const void*, std::shared_ptr<const void>);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Time, Clock&);
  friend std::pair<Context, std::function<void()>> WithTimeout(const Context&, Duration, Clock&);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend Context Detached(const Context&);

  explicit Context(std::shared_ptr<const context_internal::Node> node) : node_(std::move(node)) {}
  const void* FindValue(const void* key) const;

  std::shared_ptr<const context_internal::Node> node_;
};

using CancelFunc = std::function<void()>;

// A child that ends when cancel is called or when the parent ends. Calling cancel more than
// once is harmless; dropping the child without calling it also releases its resources.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends with DeadlineExceeded() at the given wall time of clock. The distance
// to it is taken once, now; from then on the wait runs on the clock's monotonic reading, so a
// later wall-clock step neither hastens nor delays it.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline,
                                            Clock& clock = Clock::Real());
// A child that also ends with DeadlineExceeded() once timeout has passed on clock's monotonic
// reading, whatever the wall clock does meanwhile.
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout,
                                           Clock& clock = Clock::Real());

// A child carrying value under key.
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// A context with the parent's values but neither its cancellation nor its deadline.
Context Detached(const Context& parent);

// Waits d on clock. Returns empty after d, or the context's error if it ends first.
Error SleepFor(const Context& ctx, Duration d, Clock& clock = Clock::Real());

}  // namespace quillbay
