#include "common/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/mutex.h"

namespace quillbay {

struct OnContextEnd::State {
  explicit State(std::function<void()> f) : fn(std::move(f)) {}

  Mutex mu;                                 // held while fn runs, so that Disarm waits for it
  std::function<void()> fn GUARDED_BY(mu);  // empty once called or disarmed

  void Call() {
    MutexLock lock(mu);
    if (!fn) return;
    fn();
    fn = nullptr;
  }
};

OnContextEnd::OnContextEnd(const Context& ctx, std::function<void()> fn)
    : state_(std::make_shared<State>(std::move(fn))) {
  // The registration owns the state: the call may come after this object is gone, and then
  // finds nothing to do.
  handle_ = ctx.AfterFunc([state = state_] { state->Call(); });
}

OnContextEnd::~OnContextEnd() { Disarm(); }

void OnContextEnd::Disarm() {
  std::function<void()> dropped;  // its captures are released outside the lock
  {
    MutexLock lock(state_->mu);
    dropped.swap(state_->fn);
  }
  handle_.Stop();
}

namespace {

// Our own eventfd failing for anything but a full counter means the descriptor is not ours any
// more: continuing could write into someone else's file.
[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "wakeup descriptor: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

Result<std::unique_ptr<WakeupFd>> WakeupFd::Open(const Context& ctx) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Errorf("eventfd: {}", std::strerror(errno));
  std::unique_ptr<WakeupFd> wakeup(new WakeupFd(fd));
  WakeupFd* raw = wakeup.get();
  wakeup->on_end_ = std::make_unique<OnContextEnd>(ctx, [raw] { raw->Wake(); });
  return wakeup;
}

WakeupFd::~WakeupFd() {
  Disarm();
  close(fd_);
}

void WakeupFd::Wake() {
  const uint64_t one = 1;
  while (write(fd_, &one, sizeof(one)) < 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return;  // the counter is full: readable already
    Broken("write");
  }
}

void WakeupFd::Drain() {
  uint64_t count;
  // One read takes the whole counter; the loop only rides over interruptions.
  while (read(fd_, &count, sizeof(count)) < 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return;  // nothing to take
    Broken("read");
  }
}

void WakeupFd::Disarm() {
  if (on_end_) on_end_->Disarm();
}

}  // namespace quillbay
