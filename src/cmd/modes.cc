/*
 * Lists the modes in command-list order; kubernetes is the default and reads unprefixed
 * environment variables, while machine prefixes them and takes a configuration-file flag.
 */
#include "cmd/mode.h"
#include "config/machine/config.h"

namespace quillbay::cmd {

const std::vector<ModeSpec>& Modes() {
  static const std::vector<ModeSpec> modes = {
      {.name = "kubernetes",
       .help = "Run each task in its own pod of a Kubernetes cluster.",
       .is_default = true,
       .record_name = "kubernetes.AgentConfig",
       .make = NewKubernetesMode},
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
