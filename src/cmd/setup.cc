/*
 * Builds the command-line parser from the table of modes, lets it pick and fill one mode from the
 * arguments and environment, and returns that mode with its settings dump. A Mode is made for
 * every spec before parsing, because each command binds its settings into its own record. The
 * records sit in a vector indexed like Modes(), and only the selected one is moved out.
 */
#include "cmd/setup.h"

#include <fmt/format.h>

namespace quillbay::cmd {

namespace {

constexpr const char* kDescription =
    "This is the unified agent for Quillbay's self-hosted runner. It is responsible for "
    "bootstrapping the task agent.\n\n"
    "For more information on Quillbay runner, visit https://docs.quillbay.io/runner/overview.";

}  // namespace

Result<Setup> ParseCommandLine(const BuildStamps& stamps, const std::vector<std::string>& args,
                               const config::Environment& env, std::ostream& out) {
  config::Parser parser({.name = "quillbay-runner",
                         .description = kDescription,
                         .version = fmt::format("quillbay-runner version {} (built {})",
                                                stamps.version, stamps.date)});
  // Every mode's settings record exists while parsing; only the selected one is kept.
  std::vector<std::unique_ptr<Mode>> modes;
  for (const ModeSpec& spec : Modes()) {
    // The raw pointer stays valid inside the lambdas because the vector owns each mode until
    // parsing ends, and growing the vector moves only the unique_ptrs, not the modes.
    Mode* mode = modes.emplace_back(spec.make()).get();
    parser.AddCommand({.name = spec.name,
                       .help = spec.help,
                       .is_default = spec.is_default,
                       .bind =
                           [mode, prefix = spec.env_prefix](config::Binder& b) {
                             // An empty field name puts the mode's settings at the top level; the
                             // prefix applies only to environment variable names.
                             b.Embed({.field = "", .env_prefix = prefix},
                                     [mode](config::Binder& inner) { mode->Bind(inner); });
                           },
                       .validate = [mode] { return mode->Validate(); },
                       .config_flag = spec.config_flag,
                       .config_path = mode->ConfigPath()});
  }
  auto parsed = parser.Parse(args, env, out);
  if (!parsed.ok()) return parsed.error();
  Setup setup;
  setup.exit = parsed->exit;
  setup.mode_name = parsed->command;
  // After help or version output nothing runs, so no mode or dump is kept.
  if (setup.exit) return setup;
  // Index i of modes belongs to Modes()[i] because both were built in the same order.
  for (size_t i = 0; i < Modes().size(); ++i) {
    if (Modes()[i].name != setup.mode_name) continue;
    setup.dump = parser.Dump(setup.mode_name, Modes()[i].record_name);
    setup.mode = std::move(modes[i]);
  }
  return setup;
}

}  // namespace quillbay::cmd
