// The machine mode: its settings record made into the machine driver's options and the task
// service's settings.
#include <chrono>

#include "cmd/mode.h"
#include "config/machine/config.h"
#include "driver/machine/machine.h"

namespace quillbay::cmd {
namespace {

class MachineMode final : public Mode {
 public:
  void Bind(config::Binder& b) override { config_.Bind(b); }
  Error Validate() const override { return config_.Validate(); }
  std::string* ConfigPath() override { return &config_.config_path; }

  // Opt-in: a machine usually has no prober or scraper.
  std::string HealthCheckAddress() const override { return config_.admin.address; }
  const config::O11y& O11yConfig() const override { return config_.o11y; }
  Duration ServiceShutdownDelay() const override { return std::chrono::seconds(1); }
  bool IsDebug() const override { return config_.IsDebug(); }

  // The machine driver, no services, and the one token under the empty resource-class name
  // (the runner API knows the class from the token). Never fails.
  Result<driver::Bundle> MakeDriver(const Context&) const override {
    const config::machine::RunnerConfig& runner = config_.runner;
    driver::machine::Options options{
        .work_dir = runner.work_dir,
        .cleanup_work_dir = runner.cleanup_work_dir,
        .use_home_ssh_dir_for_checkout_keys = runner.use_home_ssh_dir_for_checkout_keys,
        .command_prefix = runner.command_prefix.words.value_or(std::vector<std::string>{}),
        .ssh_advertise_addr = runner.ssh.advertise_addr};
    driver::Bundle bundle;
    bundle.driver = std::make_shared<driver::machine::Driver>(std::move(options));
    bundle.tokens_by_resource_class_name[""] = config_.api.auth_token;
    return bundle;
  }

  // One task at a time, no constraint checks; runner API call metrics at debug level.
  service::Config ServiceConfig() const override {
    const config::machine::RunnerConfig& runner = config_.runner;
    service::Config c;
    c.runner_api_url = config_.api.url;
    c.agent_name = runner.name;
    c.task_agent_dir = runner.task_agent_dir;
    c.max_run_time = runner.max_run_time;
    c.max_concurrent_tasks = 1;
    c.check_enabled = false;
    c.check_threshold = 0;
    c.check_interval = Duration(0);
    c.task_agent_override = config_.debug.task_agent_version;
    c.http_stats_tracing = IsDebug();
    c.single_task_mode = runner.task_mode == config::machine::kTaskModeSingleTask;
    c.idle_timeout = runner.idle_timeout;
    return c;
  }

 private:
  config::machine::AgentConfig config_;
};

}  // namespace

std::unique_ptr<Mode> NewMachineMode() { return std::make_unique<MachineMode>(); }

}  // namespace quillbay::cmd
