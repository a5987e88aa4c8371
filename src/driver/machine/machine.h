// The machine driver: runs each task's task-agent as a child process of the runner, in its own
// process group, with the task token on its standard input and everything else on its command
// line. Only linux/amd64 task-agents; jobs that need containers are refused.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "driver/driver.h"
#include "driver/machine/options.h"
#include "driver/machine/process.h"

namespace quillbay::driver::machine {

inline constexpr const char* kAgentType = "Machine-Runner";

// Without a pidfd (older kernels, some sandboxes) the wait for the task-agent looks for its exit
// this often.
inline constexpr Duration kExitPollPeriod = std::chrono::milliseconds(50);

// The variable that may carry the runner's resource-class token. The task-agent, and with it
// every job step, inherits the runner's environment without it.
inline constexpr const char* kResourceClassTokenEnv = "QUILLBAY_RUNNER_API_AUTH_TOKEN";

class Driver final : public driver::Driver {
 public:
  // clock and launcher must outlive the driver and its tasks.
  explicit Driver(Options options, Clock* clock = &Clock::Real(),
                  ProcessLauncher* launcher = &RealProcessLauncher::Instance());

  // Always passes: a host has no placement constraints.
  std::shared_ptr<ConstraintCheck> MakeConstraintCheck(const std::string& resource_class) override;
  std::unique_ptr<driver::Task> MakeTask(driver::TaskConfig config,
                                         const std::string& resource_class) override;
  runner::Platform Platform() override { return platform_; }
  std::map<std::string, std::vector<std::string>> SupportedPlatforms() override {
    return {{"linux", {"amd64"}}};
  }

 private:
  Options options_;
  Clock* clock_;
  ProcessLauncher* launcher_;
  runner::Platform platform_;
};

// The task-agent's arguments after the binary path, in their fixed order.
std::vector<std::string> AgentArguments(const std::string& runner_api_base_url,
                                        const std::string& allocation, bool disable_isolated_ssh,
                                        Duration max_run_time, const std::string& work_dir,
                                        const std::string& ssh_advertise_addr);

// The PATH handed to the task-agent: the binary's directory, ":", then the runner's PATH.
std::string PathEnv(const std::string& agent_path);

// The prefix elements split into words; $PATH means path_env, other names the runner's
// environment. An element that cannot be parsed contributes no words.
std::vector<std::string> ExpandCommandPrefix(const std::vector<std::string>& prefix,
                                             const std::string& path_env);

}  // namespace quillbay::driver::machine
