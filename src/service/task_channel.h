// What the claimers and the task workers share: one capacity limit (a unit per task in
// progress, held from the claim until the task is cleaned up) and one hand-over of claimed
// tasks without buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/chan.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"
#include "common/mutex.h"
#include "common/secret.h"
#include "common/sync.h"
#include "runner/client.h"
#include "runner/messages.h"

namespace quillbay::service {

// The "no work" warning: a claim attempt that obtained nothing. Asks the claim loop to back off.
const Error& ErrNoWork();

// Makes a runner API client authenticated with the given token (resource-class or task token).
using ClientFactory = std::function<std::shared_ptr<runner::Client>(const secret::String& token)>;

// One capacity unit. Move-only: whoever holds it owns the unit, and it goes back to the
// semaphore exactly once, when released or destroyed.
class CapacityUnit {
 public:
  CapacityUnit() = default;
  explicit CapacityUnit(Semaphore* sem) : sem_(sem) {}
  CapacityUnit(CapacityUnit&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
  CapacityUnit& operator=(CapacityUnit&& other) noexcept {
    if (this != &other) {
      Release();
      sem_ = std::exchange(other.sem_, nullptr);
    }
    return *this;
  }
  CapacityUnit(const CapacityUnit&) = delete;
  CapacityUnit& operator=(const CapacityUnit&) = delete;
  ~CapacityUnit() { Release(); }

  // Gives the unit back now; later calls do nothing.
  void Release() {
    if (sem_ != nullptr) std::exchange(sem_, nullptr)->Release();
  }
  bool held() const { return sem_ != nullptr; }

 private:
  Semaphore* sem_ = nullptr;
};

// One claimed task on its way to a worker, with the unit its claimer took for it.
struct WorkItem {
  runner::TaskClaim claim;
  std::string label;  // the claimer's resource class name as configured
  CapacityUnit unit;
};

// Thread-safe.
class TaskChannel {
 public:
  explicit TaskChannel(int64_t capacity) : sem_(capacity) {}

  // A free unit, or nothing when all are in use; never waits.
  std::optional<CapacityUnit> TryTakeUnit() {
    if (!sem_.TryAcquire()) return std::nullopt;
    return CapacityUnit(&sem_);
  }
  Chan<WorkItem>& Tasks() { return tasks_; }
  const Semaphore& Sem() const { return sem_; }

  // Gives a finished task's unit back (nothing when it is not held) and wakes every
  // AwaitTaskComplete.
  void TaskComplete(CapacityUnit unit);
  // How many finished tasks have given their unit back so far. Read it before TryTakeUnit, so
  // that a task finishing between the two is not missed by AwaitTaskComplete.
  uint64_t Completions() const;
  // Waits until a task gives its unit back after Completions() read `seen` (returns at once
  // when one already has), until d has passed on clock, or until ctx ends.
  void AwaitTaskComplete(const Context& ctx, uint64_t seen, Duration d, Clock& clock);

  // Stops every claimer for good (single-task mode, once its one task is claimed).
  void StopClaiming() { claiming_stopped_.store(true); }
  bool ClaimingStopped() const { return claiming_stopped_.load(); }

 private:
  struct Wake;

  Chan<WorkItem> tasks_;
  Semaphore sem_;
  std::atomic<bool> claiming_stopped_{false};

  mutable Mutex mu_;
  uint64_t completions_ GUARDED_BY(mu_) = 0;
  std::list<std::shared_ptr<Wake>> waiting_ GUARDED_BY(mu_);  // one per AwaitTaskComplete
};

}  // namespace quillbay::service
