// The kubernetes mode: its settings record made into the task service's settings and, once the
// driver exists, the Kubernetes driver.
#include "cmd/mode.h"
#include "config/kubernetes/config.h"
#include "driver/kubernetes/driver.h"

namespace quillbay::cmd {
namespace {

// Holds the parsed AgentConfig as its only state: Bind fills it, Validate checks it, and every
// other method reads it to build driver options or service settings.
class KubernetesMode final : public Mode {
 public:
  void Bind(config::Binder& b) override { config_.Bind(b); }
  Error Validate() const override { return config_.Validate(); }

  // The admin API address doubles as the health-check address.
  std::string HealthCheckAddress() const override { return config_.AdminAPIAddr(); }
  const config::O11y& O11yConfig() const override { return config_.o11y; }
  Duration ServiceShutdownDelay() const override { return config_.shutdown_delay; }
  bool IsDebug() const override { return config_.IsDebug(); }

  // Builds a fresh Options from the config on each call; any error from NewDriver is returned as
  // is.
  Result<driver::Bundle> MakeDriver(const Context& ctx) const override {
    return driver::kubernetes::NewDriver(ctx, DriverOptions());
  }

  // Task-agent binaries go to the volume shared with task pods when there is one; runner API
  // call metrics at debug level. The mode runs continuously.
  service::Config ServiceConfig() const override {
    service::Config c;
    c.runner_api_url = config_.runner_api;
    c.agent_name = config_.agent_name;
    // An empty shared volume name leaves task_agent_dir empty; any non-empty name selects the
    // fixed directory constant, not the volume name itself.
    c.task_agent_dir = config_.driver.shared_task_volume.empty()
                           ? ""
                           : std::string(driver::kubernetes::kSharedTaskAgentDir);
    c.max_run_time = config_.max_run_time;
    // The configured count and threshold are narrowed to int with static_cast.
    c.max_concurrent_tasks = static_cast<int>(config_.max_concurrent_tasks);
    c.check_enabled = config_.check_enabled;
    c.check_threshold = static_cast<int>(config_.check_threshold);
    c.check_interval = config_.check_interval;
    c.task_agent_override = config_.debug.task_agent_version;
    c.http_stats_tracing = IsDebug();
    c.single_task_mode = false;
    c.idle_timeout = Duration(0);
    return c;
  }

 private:
  // Copies the driver section of the config field by field into the driver's Options; a field not
  // mapped here keeps the default of a newly constructed Options.
  driver::kubernetes::Options DriverOptions() const {
    const config::kubernetes::DriverConfig& d = config_.driver;
    driver::kubernetes::Options o;
    o.kubeconfig = d.config.config_file;
    o.namespace_name = d.config.namespace_name;
    o.token_secrets = d.token_secrets;
    o.task_pod_config = d.task_pod_config;
    o.autodetect_platform = d.autodetect_platform;
    o.disable_pod_deletion_on_task_cleanup = d.disable_pod_deletion_on_task_cleanup;
    o.shared_task_volume = d.shared_task_volume;
    o.gc_enabled = d.gc.enabled;
    o.gc_interval = d.gc.interval;
    o.gc_threshold = d.gc.threshold;
    o.logging_image = d.logging.image;
    o.logging_secret = d.logging.secret;
    o.ssh_enabled = d.ssh.is_enabled;
    o.ssh_gateway_name = d.ssh.gateway_name;
    o.ssh_service_name = d.ssh.service_name;
    return o;
  }

  config::kubernetes::AgentConfig config_;
};

}  // namespace

// Returns a mode whose config stays default-constructed until Bind is called on it.
std::unique_ptr<Mode> NewKubernetesMode() { return std::make_unique<KubernetesMode>(); }

}  // namespace quillbay::cmd
