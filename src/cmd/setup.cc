#include "cmd/setup.h"

#include <fmt/format.h>

#include "config/machine/config.h"

namespace quillbay::cmd {

namespace {

constexpr const char* kDescription =
    "This is the unified agent for Quillbay's self-hosted runner. It is responsible for "
    "bootstrapping the task agent.\n\n"
    "For more information on Quillbay runner, visit https://docs.quillbay.io/runner/overview.";

}  // namespace

Result<Setup> ParseCommandLine(const BuildStamps& stamps, const std::vector<std::string>& args,
                               const config::Environment& env, std::ostream& out) {
  auto machine = std::make_unique<config::machine::AgentConfig>();
  config::Parser parser({.name = "quillbay-runner",
                         .description = kDescription,
                         .version = fmt::format("quillbay-runner version {} (built {})",
                                                stamps.version, stamps.date)});
  auto* m = machine.get();
  parser.AddCommand({.name = "kubernetes",
                     .help = "Run each task in its own pod of a Kubernetes cluster.",
                     .is_default = true,
                     .validate = [] {
                       return Error::New("this build has no kubernetes mode yet; use machine");
                     }});
  parser.AddCommand({.name = "machine",
                     .help = "Run tasks of one resource class on this machine.",
                     .bind =
                         [m](config::Binder& b) {
                           b.Embed({.field = "", .env_prefix = "QUILLBAY_RUNNER_"},
                                   [m](config::Binder& inner) { m->Bind(inner); });
                         },
                     .validate = [m] { return m->Validate(); },
                     .config_flag = config::machine::AgentConfig::ConfigFlag(),
                     .config_path = &m->config_path});
  auto parsed = parser.Parse(args, env, out);
  if (!parsed.ok()) return parsed.error();
  Setup setup;
  setup.exit = parsed->exit;
  setup.mode = parsed->command;
  if (setup.exit) return setup;
  if (setup.mode == "machine") {
    setup.dump = parser.Dump("machine", "machine.AgentConfig");
    setup.agent = std::move(machine);
  }
  return setup;
}

}  // namespace quillbay::cmd
