// The contract between the task service and an execution back-end (a driver): the machine
// driver runs the task-agent as a child process, the Kubernetes driver in a pod. The service
// knows nothing else about how a task runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/secret.h"
#include "job/job.h"
#include "runner/client.h"
#include "runner/messages.h"

namespace quillbay::driver {

// Whether a resource class may claim (its constraints are met).
class Check {
 public:
  virtual ~Check() = default;
  // True when the resource class may claim.
  virtual bool Passes(const Context& ctx) = 0;
};

// Table of downloaded task-agent binaries: operating system -> architecture -> local path.
class TaskAgents {
 public:
  using Table = std::map<std::string, std::map<std::string, std::string>>;
  TaskAgents() = default;
  explicit TaskAgents(std::shared_ptr<const Table> agents) : agents_(std::move(agents)) {}
  // The binary for os/arch, or UnsupportedAgentPlatformErr.
  Result<std::string> GetAgentPath(const std::string& os, const std::string& arch) const;

 private:
  std::shared_ptr<const Table> agents_;
};

// "<os> <arch> is not supported for task-agent".
class UnsupportedAgentPlatformErr final : public ErrorNode {
 public:
  UnsupportedAgentPlatformErr(std::string os, std::string arch)
      : os(std::move(os)), arch(std::move(arch)) {}
  std::string Message() const override {
    return os + " " + arch + " is not supported for task-agent";
  }
  std::string os, arch;
};

// A start failure after which the task is handed back for another runner. Matched as the exact
// type of the error Start returned (AsExact), not through wrapping. Its text is the cause's.
class RetryableError final : public ErrorNode {
 public:
  explicit RetryableError(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }

 private:
  Error cause_;
};
inline Error Retryable(Error cause) { return Error::Make<RetryableError>(std::move(cause)); }

// Writes into the "Task lifecycle" step. Copies share one sink; the sink must be safe for
// concurrent writers (the logger adds no locking of its own).
class TaskLifecycleLogger {
 public:
  using Sink = std::function<void(std::string_view)>;
  TaskLifecycleLogger() = default;
  // Writes the header to the sink at once.
  TaskLifecycleLogger(Sink out, std::string header, Clock* clock = &Clock::Real());

  // "\r\n<UTC time, whole seconds>Z Quillbay-runner: " then the message, as two writes; no line
  // end follows (the next Log begins with one).
  void Log(std::string_view message) const;
  // ESC c (reset the terminal), then the header again.
  void Reset() const;
  void Write(std::string_view bytes) const;
  void WriteString(std::string_view text) const { Write(text); }

 private:
  Sink out_;
  std::string header_;
  Clock* clock_ = &Clock::Real();
};

// Features the service honours for a driver.
class OptionalFeatures {
 public:
  void ActivateSingleTaskMode() { single_task_mode_ = true; }
  void SetIdleTimeout(Duration d) { idle_timeout_ = d; }
  bool SingleTaskModeActive() const { return single_task_mode_; }
  Duration IdleTimeout() const { return idle_timeout_; }

 private:
  bool single_task_mode_ = false;
  Duration idle_timeout_{0};
};

// What a driver gets for each task.
struct TaskConfig {
  std::string job_id;
  int64_t index = 0;
  std::shared_ptr<runner::Client> external_api;  // authenticated with the task token
  runner::TaskClaim claim;
  job::Description job;
  bool is_ssh_enabled = false;
  std::map<std::string, secret::String> secret_env;
  std::map<std::string, std::string> built_in_env;
};

// One task. Start, Run and Cleanup are called in this order, each at most once; Cleanup always,
// last, also when Start failed; Cleanup may run while Run still does and must make it return.
class Task {
 public:
  virtual ~Task() = default;
  virtual Error Cleanup(const Context& ctx) = 0;
  virtual Error Run(const Context& ctx, const std::string& runner_api_base_url,
                    Duration max_run_time) = 0;
  // A Retryable error asks the service to hand the task back.
  virtual Error Start(const Context& ctx, TaskLifecycleLogger logger, TaskAgents agents) = 0;
};

// Safe for concurrent MakeTask, Platform and Features calls.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual std::shared_ptr<Check> MakeChecker(const std::string& resource_class) = 0;
  virtual std::unique_ptr<Task> MakeTask(TaskConfig config, const std::string& resource_class) = 0;
  virtual OptionalFeatures Features() = 0;
  virtual runner::Platform Platform() = 0;
  // Operating system -> architectures whose task-agent binaries are kept ready.
  virtual std::map<std::string, std::vector<std::string>> SupportedPlatforms() = 0;
};

using SystemService = std::function<Error(const Context&)>;
using TokensByResourceClassName = std::map<std::string, secret::String>;

// What a mode's settings make: the driver, its own services, and the tokens.
struct Agent {
  std::shared_ptr<driver::Driver> driver;
  std::vector<SystemService> services;
  TokensByResourceClassName tokens_by_resource_class_name;
};

}  // namespace quillbay::driver
