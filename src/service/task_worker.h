// The task worker: takes one claimed task at a time from the hand-over and drives it through
// the driver, reporting to the runner API on the way.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"
#include "common/system/system.h"
#include "common/workpool.h"
#include "driver/driver.h"
#include "job/ecr/ecr.h"
#include "runner/client.h"
#include "service/task_channel.h"

namespace quillbay::service {

// The address named when a task fails.
inline constexpr const char* kTroubleshootingURL =
    "https://docs.quillbay.dev/runner/troubleshooting";

// Where a task is on its way, for the span and the logs.
enum class TaskState { kNew, kPrepared, kReady, kRunning, kFailed, kFinished, kCleaned };
// "NEW", "PREPARED", "READY", "RUNNING", "FAILED", "FINISHED", "CLEANED".
const char* TaskStateName(TaskState state);

// How many task workers are in each state, "IDLE" for those waiting for a task; the system
// runner reports them as gauge.task_workers.in_state tagged "state:<name>". Thread-safe.
class WorkerStates final : public system::GaugeProducer {
 public:
  explicit WorkerStates(int workers) { counts_[0] = workers; }
  // Moves one worker from a state to another; nullopt stands for idle.
  void Move(std::optional<TaskState> from, std::optional<TaskState> to);
  std::string GaugeName() override { return "task_workers"; }
  // {"in_state": one value per state, idle first, every state present}.
  std::map<std::string, std::vector<system::TaggedValue>> Gauges(const Context& ctx) override;

 private:
  static size_t Index(std::optional<TaskState> s) { return s ? static_cast<size_t>(*s) + 1 : 0; }
  std::array<std::atomic<int64_t>, static_cast<size_t>(TaskState::kCleaned) + 2> counts_{};
};

struct WorkerConfig {
  TaskChannel* channel = nullptr;
  CancelFunc context_cancel;
  bool single_task_mode = false;  // the process stops after the worker's first task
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
  // Shared by every worker of the service; null: states are not counted.
  std::shared_ptr<WorkerStates> states;
  // Runs what the tasks' timers start (forwarding the step output at its ticks, the step's
  // keep-alive writes); shared by every worker of the service. Null: a pool of the worker's own.
  std::shared_ptr<WorkPool> pool;
};

// One thread per worker.
class TaskWorker {
 public:
  explicit TaskWorker(WorkerConfig config) : config_(std::move(config)) {
    if (!config_.pool) config_.pool = std::make_shared<WorkPool>(WorkPool::Options{});
  }
  // The worker's loop: returns when ctx ends and no task is in progress. Never fails.
  Error Work(const Context& ctx);
  // Runs one task to its end on a context detached from ctx (so a stopping runner drains it):
  // prepare, start, run within the time limit, report, clean up. Gives the task's accumulated
  // error. The item's capacity unit goes back when the task is cleaned up.
  Error ServiceWork(const Context& ctx, WorkItem item);

 private:
  struct Run;
  void Drive(const Context& worker_ctx, const Context& ctx, Run& r);
  void SetState(Run& r, TaskState state);
  Error Prepare(const Context& ctx, Run& r);
  // Hands a task whose start failed in the retryable way back to the runner API; true when it
  // was taken back (its failure is then not reported).
  bool HandBackForRetry(const Context& ctx, Run& r);
  void StartRun(const Context& ctx, Run& r);
  Error AwaitRun(const Context& worker_ctx, const Context& ctx, Run& r);
  void ReportFailure(const Context& ctx, Run& r);
  // Runs one of the calls that end a task at the runner API, waiting out a 429's pause.
  Error EndingCall(const Context& ctx, const std::function<Error()>& call);
  void CleanUp(const Context& worker_ctx, const Context& ctx, Run& r);
  std::string Header(const runner::TaskClaim& claim);

  WorkerConfig config_;
};

}  // namespace quillbay::service
