// The task service's moving parts: the capacity-bounded hand-over shared by claimers and
// workers, the per-resource-class claimer, and the task worker that drives one task at a time
// through the driver. Add (service.h) wires them together; tests build them directly.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "checker/checker.h"
#include "common/chan.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"
#include "common/sync.h"
#include "driver/driver.h"
#include "job/ecr/ecr.h"
#include "runner/client.h"

namespace quillbay::service {

// The "no work" warning: a claim attempt that obtained nothing. Asks the claim loop to back off.
const Error& ErrNoWork();

// Makes a runner API client authenticated with the given token (resource-class or task token).
using ClientFactory = std::function<std::shared_ptr<runner::Client>(const secret::String& token)>;

// One claimed task on its way to a worker.
struct WorkItem {
  runner::TaskClaim claim;
  std::string label;  // the claimer's resource class name as configured
};

// Shared by all claimers and workers: a hand-over without buffer and one capacity unit per
// task in progress. Thread-safe.
class TaskChannel {
 public:
  explicit TaskChannel(int64_t capacity) : sem_(capacity) {}
  Chan<WorkItem>& Tasks() { return tasks_; }
  Semaphore& Sem() { return sem_; }
  // Gives back the unit of a finished task.
  void TaskComplete() { sem_.Release(); }

 private:
  Chan<WorkItem> tasks_;
  Semaphore sem_;
};

struct ClaimerConfig {
  std::string label;
  std::shared_ptr<runner::Client> client;  // resource-class token
  ClientFactory new_task_client;           // for handing a claim back on shutdown
  std::string task_agent_override;
  TaskChannel* channel = nullptr;
  Duration idle_timeout{0};  // 0 or less: none
  CancelFunc cancel_context;
  std::unique_ptr<checker::Checker> checker;  // may be null when checks are off
  Clock* clock = &Clock::Real();
};

// Claims tasks for one resource class while capacity is free. Claim runs on the claim loop's
// thread, Check on the check loop's; the claiming switch between them is atomic.
class Claimer {
 public:
  explicit Claimer(ClaimerConfig config);
  // One claim attempt: success when a task was handed to a worker; ErrNoWork() when claiming
  // is switched off, no capacity unit is free or the API has no task; otherwise the claim
  // error (marked for back-off). Also applies the idle timeout.
  Error Claim(const Context& ctx);
  // One constraint check; switches claiming on or off.
  void Check(const Context& ctx);
  bool IsClaiming() const { return is_claiming_.load(); }
  // Stops the process when no task was handed over for longer than the idle timeout.
  bool IsTimedOut(const Context& ctx, bool handed_over);

 private:
  Error ClaimAndHandOver(const Context& ctx);
  void HandBack(const Context& ctx, const runner::TaskClaim& claim);

  ClaimerConfig config_;
  std::atomic<bool> is_claiming_{true};
  MonoTime last_task_claim_;  // touched only by the claim loop
};

struct WorkerConfig {
  TaskChannel* channel = nullptr;
  CancelFunc context_cancel;
  runner::ClientInfo info;
  ClientFactory new_task_client;
  // Announces a task-agent version to the download manager (never waits for a download).
  std::function<void(const Context&, const std::string&)> notify_version;
  // The current table of task-agent binaries.
  std::function<driver::TaskAgents()> task_agents;
  job::ecr::Authenticator* ecr = nullptr;
  std::shared_ptr<driver::Driver> driver;
  std::string runner_api_url;
  Duration max_run_time{0};
  Clock* clock = &Clock::Real();
};

// Takes one claimed task at a time and drives it to its end. One thread per worker.
class TaskWorker {
 public:
  explicit TaskWorker(WorkerConfig config) : config_(std::move(config)) {}
  // The worker's loop: returns when ctx ends and no task is in progress. Never fails.
  Error Work(const Context& ctx);
  // Runs one task from "NEW" to "CLEANED" on a context detached from ctx; gives the task's
  // accumulated error. Gives back the capacity unit unless in single-task mode.
  Error ServiceWork(const Context& ctx, WorkItem item);

 private:
  struct State;
  Error PrepareTask(const Context& task_ctx, State& s);
  std::string Header(const runner::TaskClaim& claim);

  WorkerConfig config_;
};

// The address named when a task fails.
inline constexpr const char* kTroubleshootingURL =
    "https://docs.quillbay.dev/runner/troubleshooting";

}  // namespace quillbay::service
