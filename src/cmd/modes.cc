#include "cmd/mode.h"
#include "config/machine/config.h"

namespace quillbay::cmd {
namespace {

// The Kubernetes mode's place in the table until its settings and driver are built: selecting
// it is a validation failure.
class KubernetesPlaceholder final : public Mode {
 public:
  void Bind(config::Binder&) override {}
  Error Validate() const override {
    return Error::New("this build has no kubernetes mode yet; use machine");
  }
  std::string HealthCheckAddress() const override { return std::string(); }
  const config::O11y& O11yConfig() const override { return o11y_; }
  Duration ServiceShutdownDelay() const override { return Duration(0); }
  bool IsDebug() const override { return false; }
  Result<driver::Bundle> MakeDriver(const Context&) const override {
    return Error::New("no kubernetes driver in this build");
  }
  service::Config ServiceConfig() const override { return {}; }

 private:
  config::O11y o11y_;
};

}  // namespace

const std::vector<ModeSpec>& Modes() {
  static const std::vector<ModeSpec> modes = {
      {.name = "kubernetes",
       .help = "Run each task in its own pod of a Kubernetes cluster.",
       .is_default = true,
       .record_name = "kubernetes.AgentConfig",
       .make = [] { return std::make_unique<KubernetesPlaceholder>(); }},
      {.name = "machine",
       .help = "Run tasks of one resource class on this machine.",
       .env_prefix = "QUILLBAY_RUNNER_",
       .record_name = "machine.AgentConfig",
       .config_flag = config::machine::AgentConfig::ConfigFlag(),
       .make = NewMachineMode},
  };
  return modes;
}

}  // namespace quillbay::cmd
