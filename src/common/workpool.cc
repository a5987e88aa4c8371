#include "common/workpool.h"

#include <pthread.h>

#include <chrono>
#include <exception>

#include "common/chan.h"  // sync_internal::Fatal

namespace quillbay {

WorkPool::WorkPool(Options options) : options_(options) {}

WorkPool::~WorkPool() {
  std::list<std::thread> all;
  {
    MutexLock lock(mu_);
    for (const std::thread& t : threads_) {
      if (t.get_id() == std::this_thread::get_id()) {
        sync_internal::Fatal("WorkPool destroyed by one of its own jobs");
      }
    }
    stopping_ = true;
    work_.NotifyAll();
  }
  // Threads move themselves to finished_ as they end; wait for every one.
  for (;;) {
    {
      MutexLock lock(mu_);
      all.splice(all.end(), finished_);
      if (threads_.empty()) break;
    }
    for (std::thread& t : all) t.join();
    all.clear();
    MutexLock lock(mu_);
    while (!threads_.empty() && finished_.empty()) work_.Wait(mu_);
  }
  for (std::thread& t : all) t.join();
}

void WorkPool::Run(std::function<void()> job) {
  MutexLock lock(mu_);
  JoinFinishedLocked();
  jobs_.push_back(std::move(job));
  // An idle thread for every queued job, or a new thread while there is room for one.
  if (static_cast<int>(jobs_.size()) <= idle_ ||
      static_cast<int>(threads_.size()) >= options_.max_threads) {
    work_.NotifyOne();
    return;
  }
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { Work(self); });
}

int WorkPool::Threads() const {
  MutexLock lock(mu_);
  return static_cast<int>(threads_.size());
}

void WorkPool::JoinFinishedLocked() {
  // Each has left Work already, so the joins return at once.
  for (std::thread& t : finished_) t.join();
  finished_.clear();
}

void WorkPool::Work(std::list<std::thread>::iterator self) {
  pthread_setname_np(pthread_self(), "work-pool");  // for top -H and debuggers
  MutexLock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.Unlock();
      try {
        job();
      } catch (...) {  // the job's owner handles its own failures
      }
      job = nullptr;  // its captures go before the lock is taken again
      lock.Lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = work_.WaitUntil(mu_, std::chrono::steady_clock::now() + options_.idle_limit);
    --idle_;
    if (!woken && jobs_.empty()) break;
  }
  // The thread object goes to finished_, to be joined by the next Run or the destructor.
  finished_.splice(finished_.end(), threads_, self);
  work_.NotifyAll();
}

PoolTimer::PoolTimer(Clock& clock, WorkPool& pool, std::function<void()> job)
    : clock_(clock), pool_(pool), job_(std::move(job)) {}

PoolTimer::~PoolTimer() { Stop(); }

void PoolTimer::Arm(Duration d) {
  MutexLock lock(mu_);
  if (stopped_ || timer_) return;
  timer_ = clock_.AfterFunc(d, [this] { Fire(); });
}

void PoolTimer::Fire() {
  // Dropping the running timer is safe: stopping a call from inside itself does not wait. It
  // goes after the lock, as the analysis cannot see through its destructor.
  std::unique_ptr<Timer> done;
  MutexLock lock(mu_);
  done = std::move(timer_);
  if (stopped_) return;
  ++queued_;
  pool_.Run([this] {
    job_();
    MutexLock l(mu_);
    --queued_;
    ran_.NotifyAll();
  });
}

void PoolTimer::Stop() {
  std::unique_ptr<Timer> timer;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    timer = std::move(timer_);
  }
  timer.reset();  // waits for a call in progress, which then sees stopped_
  MutexLock lock(mu_);
  while (queued_ > 0) ran_.Wait(mu_);
}

}  // namespace quillbay
