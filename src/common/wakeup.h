// Waking a blocked wait when a context ends.
//
// A bare Context::AfterFunc callback may still be running after AfterFuncHandle::Stop returns,
// so it must not touch anything its owner frees next. OnContextEnd closes that gap: Disarm waits
// for a call in progress. WakeupFd builds a descriptor on it for poll loops that wait on
// descriptors plus a context:
//
//   auto wake = WakeupFd::Open(ctx);          // readable once ctx ends
//   pollfd fds[] = {{child_fd, POLLIN, 0}, {(*wake)->fd(), POLLIN, 0}};
//   ... poll(fds, 2, -1); if (fds[1].revents) { (*wake)->Drain(); ... }
#pragma once

#include <functional>
#include <memory>

#include "common/context.h"
#include "common/errors.h"

namespace quillbay {

// Calls a short callback when a context ends, until disarmed.
class OnContextEnd {
 public:
  // Calls fn once when ctx ends: on the thread that ends it, or at once on this thread when it
  // already has. fn must be short, must not block, and must not disarm its own OnContextEnd.
  OnContextEnd(const Context& ctx, std::function<void()> fn);
  // Disarms.
  ~OnContextEnd();
  OnContextEnd(const OnContextEnd&) = delete;
  OnContextEnd& operator=(const OnContextEnd&) = delete;

  // Once it returns, fn is not running and will never run, so what fn touches may be freed.
  // Idempotent; thread-safe.
  void Disarm();

 private:
  struct State;
  std::shared_ptr<State> state_;
  AfterFuncHandle handle_;
};

// An eventfd that becomes readable when a context ends or Wake is called.
class WakeupFd {
 public:
  // The descriptor armed on ctx (already readable when ctx has ended). Fails with the system's
  // reason when no eventfd can be made (descriptor limit, memory).
  static Result<std::unique_ptr<WakeupFd>> Open(const Context& ctx);
  // Disarms, then closes the descriptor.
  ~WakeupFd();
  WakeupFd(const WakeupFd&) = delete;
  WakeupFd& operator=(const WakeupFd&) = delete;

  // The descriptor to poll for POLLIN; owned by this object.
  int fd() const { return fd_; }
  // Makes fd readable. Thread-safe; callers on other threads (a timer) must be stopped before
  // this object is destroyed.
  void Wake();
  // Consumes the readiness: fd stays unreadable until the next Wake or the context's end.
  void Drain();
  // Once it returns, the context's end no longer touches fd. Idempotent.
  void Disarm();

 private:
  explicit WakeupFd(int fd) : fd_(fd) {}
  const int fd_;
  std::unique_ptr<OnContextEnd> on_end_;  // set once, right after construction
};

}  // namespace quillbay
