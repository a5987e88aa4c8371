// The contract between the task service and an execution back-end (a driver): the machine
// driver runs the task-agent as a child process, the Kubernetes driver in a pod. The service
// knows nothing else about how a task runs, and a driver knows nothing of the service or of the
// settings that built it.
//
// Threads: the claim loops call Driver::MakeConstraintCheck once per resource class at start
// and each check's Passes from that class's check loop; the task workers call MakeTask,
// Platform and SupportedPlatforms concurrently; each Task is driven by one worker thread, except
// that Run runs on a thread of its own while the worker waits (see Task).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/secret.h"
#include "common/sink.h"
#include "job/job.h"
#include "runner/client.h"
#include "runner/messages.h"
#include "runner/task_agents.h"

namespace quillbay::driver {

using runner::TaskAgents;
using runner::UnsupportedAgentPlatformErr;

// Whether a resource class may claim: its pods could be placed right now. Used only by the
// check loop of its resource class, one call at a time.
class ConstraintCheck {
 public:
  virtual ~ConstraintCheck() = default;
  // True when the resource class may claim. Never fails: a check that cannot be made is false.
  virtual bool Passes(const Context& ctx) = 0;
};

// The kind of a start failure after which the task is handed back to the runner API for another
// runner. It is matched on the error Start returned itself (HasKind), not through wrapping: an
// error that merely wraps a retryable one fails the task.
const Error& ErrRetryable();
// cause marked as retryable; its text is the cause's.
inline Error Retryable(const Error& cause) { return WithKind(cause, ErrRetryable()); }
inline bool IsRetryable(const Error& err) { return HasKind(err, ErrRetryable()); }

// Writes into the "Task lifecycle" step. Copies share one sink; the sink must be safe for
// concurrent writers (the logger adds no locking of its own). Write failures are not reported:
// the lifecycle step is best effort and never fails a task.
class TaskLifecycleLogger {
 public:
  TaskLifecycleLogger() = default;
  // Writes the header to the sink at once.
  TaskLifecycleLogger(SinkPtr out, std::string header, Clock* clock = &Clock::Real());

  // "\r\n<UTC time, whole seconds>Z Quillbay-runner: " then the message, as two writes; no line
  // end follows (the next Log begins with one).
  void Log(std::string_view message) const;
  // ESC c (reset the terminal), then the header again.
  void Reset() const;
  // Passes bytes to the sink unchanged.
  void Write(std::string_view bytes) const;

 private:
  SinkPtr out_;
  std::string header_;
  Clock* clock_ = &Clock::Real();
};

// What a driver gets for each task.
struct TaskConfig {
  std::string job_id;
  int64_t index = 0;
  std::shared_ptr<runner::Client> external_api;  // authenticated with the task token
  runner::TaskClaim claim;  // its task-agent version is the one after any override
  job::Description job;
  bool is_ssh_enabled = false;
  std::map<std::string, secret::String> secret_env;
  std::map<std::string, std::string> built_in_env;
};

// One task. The worker calls Start, Run and Cleanup in this order, each at most once, all with
// the same task context (detached from the runner's stop signal, so a stopping runner drains
// tasks instead of killing them).
class Task {
 public:
  virtual ~Task() = default;

  // Prepares everything so that Run can start the task-agent: success means Run may be called.
  // An error marked Retryable asks the service to hand the task back for another runner (its
  // failure is then not reported); any other error fails the task with the error's text.
  // logger writes into the task's lifecycle step and may be kept until Cleanup; agents is the
  // table of downloaded task-agent binaries.
  virtual Error Start(const Context& ctx, TaskLifecycleLogger logger, TaskAgents agents) = 0;

  // Runs the task-agent to its end and returns then: success when it ended well, otherwise the
  // reason (reported as the task's failure). Called on a thread of its own, only after a
  // successful Start. The service bounds it by the maximum run time plus a minute; it has no
  // timer of its own, but returns promptly when ctx ends.
  virtual Error Run(const Context& ctx, const std::string& runner_api_base_url,
                    Duration max_run_time) = 0;

  // Releases everything the task created (processes, pods, secrets, directories). Called exactly
  // once, last, for every task MakeTask made: also after a failed Start, and while Run still
  // runs when the time limit was reached, in which case it must make Run return. An error is
  // joined to the task's result; the task is finished either way.
  virtual Error Cleanup(const Context& ctx) = 0;
};

// An execution back-end. Immutable after construction apart from what it guards itself; safe
// for concurrent calls of every operation.
class Driver {
 public:
  virtual ~Driver() = default;
  // The constraint check of a resource class (one that always passes where the driver has no
  // constraints).
  virtual std::shared_ptr<ConstraintCheck> MakeConstraintCheck(
      const std::string& resource_class) = 0;
  // A new, not yet started task of a configured resource class. Cannot fail.
  virtual std::unique_ptr<Task> MakeTask(TaskConfig config, const std::string& resource_class) = 0;
  // The platform reported to the runner API and printed in the lifecycle header.
  virtual runner::Platform Platform() = 0;
  // Operating system -> architectures whose task-agent binaries the service keeps ready.
  virtual std::map<std::string, std::vector<std::string>> SupportedPlatforms() = 0;
};

// A long-running activity of a driver (the Kubernetes garbage collector), run by the system
// runner for the life of the process; it returns when its context ends.
using SystemService = std::function<Error(const Context&)>;
using TokensByResourceClassName = std::map<std::string, secret::String>;

// What a mode's settings make of a driver: the driver, its own services (registered after the
// task service's), and the token of every resource class to claim for.
struct Bundle {
  std::shared_ptr<driver::Driver> driver;
  std::vector<SystemService> services;
  TokensByResourceClassName tokens_by_resource_class_name;
};

}  // namespace quillbay::driver
