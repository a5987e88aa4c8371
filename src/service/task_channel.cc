#include "service/task_channel.h"

namespace quillbay::service {

// Ends one AwaitTaskComplete: fired by a completing task, the timer or the context, whichever
// comes first. Shared with the timer and context callbacks, which may fire after the wait.
struct TaskChannel::Wake {
  Mutex mu;
  CondVar cv;
  bool fired GUARDED_BY(mu) = false;

  void Fire() {
    MutexLock lock(mu);
    fired = true;
    cv.NotifyAll();
  }
  void Wait() {
    MutexLock lock(mu);
    while (!fired) cv.Wait(mu);
  }
};

void TaskChannel::TaskComplete(CapacityUnit unit) {
  if (!unit.held()) return;
  // Back in the semaphore before anyone wakes, so that a woken claimer finds it.
  unit.Release();
  std::list<std::shared_ptr<Wake>> woken;
  {
    MutexLock lock(mu_);
    ++completions_;
    woken.swap(waiting_);
  }
  for (const auto& wake : woken) wake->Fire();
}

uint64_t TaskChannel::Completions() const {
  MutexLock lock(mu_);
  return completions_;
}

void TaskChannel::AwaitTaskComplete(const Context& ctx, uint64_t seen, Duration d, Clock& clock) {
  if (ctx.Done() || d <= Duration(0)) return;
  auto wake = std::make_shared<Wake>();
  {
    MutexLock lock(mu_);
    if (completions_ != seen) return;
    waiting_.push_back(wake);
  }
  std::unique_ptr<Timer> timer = clock.AfterFunc(d, [wake] { wake->Fire(); });
  AfterFuncHandle on_end = ctx.AfterFunc([wake] { wake->Fire(); });
  wake->Wait();
  on_end.Stop();
  timer->Stop();
  MutexLock lock(mu_);
  waiting_.remove(wake);  // still listed when the timer or the context ended the wait
}

}  // namespace quillbay::service
