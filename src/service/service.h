// The task service: claim loops (one per resource class), optional constraint check loops and
// a fixed number of task workers, sharing one capacity limit and one hand-over.
#pragma once

#include <memory>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"
#include "common/httpclient/transport.h"
#include "common/system/system.h"
#include "driver/driver.h"

namespace quillbay::service {

struct Config {
  system::System* system = nullptr;
  std::string version;
  CancelFunc context_cancel;  // the process-wide stop switch
  std::string runner_api_url;
  std::string agent_name;
  std::string task_agent_dir;  // empty: a fresh temporary directory
  driver::TokensByResourceClassName tokens_by_resource_class_name;
  Duration max_run_time{0};
  int max_concurrent_tasks = 1;
  bool check_enabled = false;
  int check_threshold = 0;
  Duration check_interval{0};
  std::shared_ptr<driver::Driver> driver;
  std::string task_agent_override;
  bool http_stats_tracing = false;
  // Stop the process after the first task, whatever its outcome.
  bool single_task_mode = false;
  // Stop the process when no task was claimed for this long; 0 or less: never.
  Duration idle_timeout{0};
  // Test seams: the runner API transport and the clock of every timed wait.
  std::shared_ptr<httpclient::Transport> transport;
  Clock* clock = nullptr;
};

// Registers the loops, workers and clean-ups with config.system; nothing runs until the system
// does, except the download manager's initial download, which Add waits for. Errors: "error
// creating download manager: ...", or ctx's own while waiting for the download.
Error Add(const Context& ctx, Config config);

}  // namespace quillbay::service
