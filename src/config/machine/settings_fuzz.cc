// Fuzz target (libFuzzer) for the settings engine against the machine mode's settings: command
// line, environment and configuration file all come from the input. It is cut at NUL bytes into
// up to three parts: the argument words (one per line), the environment (NAME=VALUE lines) and
// the body of the configuration file, which is what any path given to --config/-c reads. Nothing
// is read from the disk or the process environment. settings_fuzz_corpus_test runs the seed corpus
// (testdata/settings_fuzz_corpus) through this function in the ordinary test command.
//
//   cd src/config/machine/testdata    # the dictionary and the seeds; NEW: for new inputs
//   F=../../../../build-fuzz/src/config/machine/config_machine_settings_fuzz
//   $F -dict=settings_fuzz.dict NEW settings_fuzz_corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config/machine/config.h"
#include "config/settings.h"

namespace {

using quillbay::Result;
namespace config = quillbay::config;

// The part of in before the first NUL (all of it when there is none); in keeps what follows.
std::string_view NextPart(std::string_view& in) {
  size_t nul = in.find('\0');
  std::string_view part = in.substr(0, nul);
  in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
  return part;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

}  // namespace

namespace quillbay::config::machine {

// Parses the input as described above; the corpus test checks the outcome of each seed.
Error ParseSettingsFuzzInput(std::string_view in) {
  const std::vector<std::string> args = Lines(NextPart(in));
  std::map<std::string, std::string> vars;
  for (const std::string& line : Lines(NextPart(in))) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const std::string file(in);

  config::Environment env;
  env.get = [&](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.working_dir = "/work";
  env.home_dir = "/home/runner";
  env.read_file = [&](const std::string&) -> Result<std::string> { return file; };

  config::machine::AgentConfig agent;
  config::Parser parser(
      {.name = "quillbay-runner", .description = "Runs tasks.", .version = "quillbay-runner 1"});
  parser.AddCommand({.name = "machine",
                     .help = "Run tasks of one resource class on this machine.",
                     .is_default = true,
                     .bind =
                         [&](config::Binder& b) {
                           b.Embed({.field = "", .env_prefix = "QUILLBAY_RUNNER_"},
                                   [&](config::Binder& inner) { agent.Bind(inner); });
                         },
                     .validate = [&] { return agent.Validate(); },
                     .config_flag = config::machine::AgentConfig::ConfigFlag(),
                     .config_path = &agent.config_path});
  std::ostringstream out;
  Result<config::ParseOutcome> outcome = parser.Parse(args, env, out);
  if (!outcome) return outcome.error();
  if (!outcome->exit) (void)parser.Dump("machine", "machine.AgentConfig");
  return Error();
}

}  // namespace quillbay::config::machine

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillbay::Error err = quillbay::config::machine::ParseSettingsFuzzInput(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (err && err.Message().empty()) std::abort();
  return 0;
}
