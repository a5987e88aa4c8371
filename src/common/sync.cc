#include "common/sync.h"

#include <algorithm>
#include <exception>

namespace quillbay {

using sync_internal::kContextEnded;
using sync_internal::Waiter;

namespace {
constexpr int kReleased = 0;
}  // namespace

void WaitGroup::Add(int64_t n) {
  MutexLock lock(mu_);
  count_ += n;
  if (count_ < 0) sync_internal::Fatal("WaitGroup: negative count (more Done than Add)");
  if (count_ > 0) return;
  for (const auto& waiter : waiters_) waiter->Complete(kReleased);
  waiters_.clear();
}

void WaitGroup::Wait() { (void)Wait(Context::Background()); }

Error WaitGroup::Wait(const Context& ctx) {
  auto waiter = std::make_shared<Waiter>();
  {
    MutexLock lock(mu_);
    if (count_ == 0) return Error();
    waiters_.push_back(waiter);
  }
  AfterFuncHandle handle = ctx.AfterFunc([waiter] { waiter->Complete(kContextEnded); });
  const int outcome = waiter->Wait();
  handle.Stop();
  if (outcome == kReleased) return Error();
  MutexLock lock(mu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
  return ctx.Err();
}

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(WithCancel(parent)) {}

TaskGroup::TaskGroup(std::pair<Context, CancelFunc> cancellable)
    : ctx_(std::move(cancellable.first)), cancel_(std::move(cancellable.second)) {}

TaskGroup::~TaskGroup() {
  cancel_();
  (void)Wait();
}

void TaskGroup::Go(std::function<Error(const Context&)> fn) {
  MutexLock lock(mu_);
  threads_.emplace_back([this, fn = std::move(fn)] {
    Error err;
    // An exception must not end the process from a member thread; it fails the group instead.
    try {
      err = fn(ctx_);
    } catch (const std::exception& e) {
      err = Errorf("task group member threw: {}", e.what());
    } catch (...) {
      err = Error::New("task group member threw a non-standard exception");
    }
    if (err) Fail(std::move(err));
  });
}

void TaskGroup::Fail(Error err) {
  {
    MutexLock lock(mu_);
    if (!first_) first_ = std::move(err);
  }
  cancel_();
}

Error TaskGroup::Wait() {
  for (;;) {
    std::thread member;
    {
      MutexLock lock(mu_);
      if (threads_.empty()) break;
      member = std::move(threads_.front());
      threads_.pop_front();
    }
    member.join();
  }
  cancel_();
  MutexLock lock(mu_);
  return first_;
}

namespace {
constexpr int kGranted = 0;
}  // namespace

Semaphore::Semaphore(int64_t capacity) : capacity_(capacity) {
  if (capacity <= 0) sync_internal::Fatal("Semaphore: capacity must be positive");
}

Error Semaphore::Acquire(const Context& ctx, int64_t n) {
  if (n < 0) sync_internal::Fatal("Semaphore: negative acquire");
  if (Error err = ctx.Err()) return err;
  if (n > capacity_) {
    return Errorf("semaphore: cannot acquire {} of a capacity of {}", n, capacity_);
  }
  auto waiter = std::make_shared<Waiter>();
  std::list<Request>::iterator request;
  {
    MutexLock lock(mu_);
    if (!AnyPendingLocked() && used_ + n <= capacity_) {
      used_ += n;
      return Error();
    }
    request = queue_.insert(queue_.end(), {n, waiter});
  }
  AfterFuncHandle handle = ctx.AfterFunc([waiter] { waiter->Complete(kContextEnded); });
  const int outcome = waiter->Wait();
  handle.Stop();
  MutexLock lock(mu_);
  queue_.erase(request);
  if (outcome == kGranted) return Error();
  // We may have been the head that held the others back.
  GrantLocked();
  return ctx.Err();
}

bool Semaphore::TryAcquire(int64_t n) {
  if (n < 0) sync_internal::Fatal("Semaphore: negative acquire");
  MutexLock lock(mu_);
  if (AnyPendingLocked() || used_ + n > capacity_) return false;
  used_ += n;
  return true;
}

void Semaphore::Release(int64_t n) {
  MutexLock lock(mu_);
  if (n < 0) sync_internal::Fatal("Semaphore: negative release");
  if (n > used_) sync_internal::Fatal("Semaphore: released more than held");
  used_ -= n;
  GrantLocked();
}

int64_t Semaphore::InUse() const {
  MutexLock lock(mu_);
  return used_;
}

size_t Semaphore::Waiting() const {
  MutexLock lock(mu_);
  return queue_.size();
}

bool Semaphore::AnyPendingLocked() const {
  return std::any_of(queue_.begin(), queue_.end(),
                     [](const Request& r) { return r.waiter->Pending(); });
}

// Serves pending requests in order until one does not fit.
void Semaphore::GrantLocked() {
  for (const Request& r : queue_) {
    if (!r.waiter->Pending()) continue;  // served or given up, not yet erased by its call
    if (used_ + r.n > capacity_) return;
    if (r.waiter->Complete(kGranted)) used_ += r.n;
  }
}

}  // namespace quillbay
