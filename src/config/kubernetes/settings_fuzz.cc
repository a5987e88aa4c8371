// Fuzz target (libFuzzer) for the settings engine against the kubernetes mode's settings, bound
// as the runner binds them (the default command, no environment prefix, no configuration file).
// The input is cut at NUL bytes into up to three parts: the argument words (one per line), the
// environment (NAME=VALUE lines) and the body of the task pod config file. The mode reads that
// file itself, from the disk, so the target writes the third part to "pods.yaml" in a private
// temporary directory (and removes it when the input has no third part); "{dir}" in arguments
// and variables stands for that directory. Nothing else is read from the disk or the process
// environment. settings_fuzz_corpus_test runs the seed corpus (testdata/settings_fuzz_corpus)
// through this function in the ordinary test command.
//
//   cd src/config/kubernetes/testdata    # the dictionary and the seeds; NEW: for new inputs
//   F=../../../../build-fuzz/src/config/kubernetes/config_kubernetes_settings_fuzz
//   $F -dict=settings_fuzz.dict NEW settings_fuzz_corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/kubernetes/config.h"
#include "config/settings.h"

namespace {

using quillbay::Result;
namespace config = quillbay::config;
namespace fs = std::filesystem;

// The input's parts: before the first NUL, between the first and the second, and (only when
// there is a second NUL) the rest.
struct Parts {
  std::string_view args, env;
  std::optional<std::string_view> file;
};

Parts Cut(std::string_view in) {
  Parts p;
  size_t first = in.find('\0');
  p.args = in.substr(0, first);
  if (first == std::string_view::npos) return p;
  in.remove_prefix(first + 1);
  size_t second = in.find('\0');
  p.env = in.substr(0, second);
  if (second != std::string_view::npos) p.file = in.substr(second + 1);
  return p;
}

// Every "{dir}" in text replaced by dir.
std::string WithDir(std::string_view text, const std::string& dir) {
  constexpr std::string_view kMarker = "{dir}";
  std::string out;
  for (size_t at = text.find(kMarker); at != std::string_view::npos; at = text.find(kMarker)) {
    out.append(text.substr(0, at)).append(dir);
    text.remove_prefix(at + kMarker.size());
  }
  return out.append(text);
}

std::vector<std::string> Lines(std::string_view text, const std::string& dir) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    out.push_back(WithDir(text.substr(0, end), dir));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

// The private directory of this process, removed at exit.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qb-kube-settings-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

namespace quillbay::config::kubernetes {

// Parses the input as described above; the corpus test checks the outcome of each seed.
Error ParseSettingsFuzzInput(std::string_view in) {
  static const TempDir dir;
  const Parts parts = Cut(in);
  const std::vector<std::string> args = Lines(parts.args, dir.path());
  std::map<std::string, std::string> vars;
  for (const std::string& line : Lines(parts.env, dir.path())) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  const std::string pods = dir.path() + "/pods.yaml";
  if (parts.file) {
    std::ofstream(pods, std::ios::binary | std::ios::trunc) << *parts.file;
  } else {
    std::error_code ec;
    fs::remove(pods, ec);
  }

  config::Environment env;
  env.get = [&](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.working_dir = "/work";
  env.home_dir = "/home/runner";
  env.read_file = [](const std::string&) -> Result<std::string> {
    std::abort();  // the mode has no configuration file
  };

  config::kubernetes::AgentConfig agent;
  config::Parser parser(
      {.name = "quillbay-runner", .description = "Runs tasks.", .version = "quillbay-runner 1"});
  parser.AddCommand({.name = "kubernetes",
                     .help = "Run each task in its own pod of a Kubernetes cluster.",
                     .is_default = true,
                     .bind =
                         [&](config::Binder& b) {
                           b.Embed({.field = "", .env_prefix = ""},
                                   [&](config::Binder& inner) { agent.Bind(inner); });
                         },
                     .validate = [&] { return agent.Validate(); }});
  std::ostringstream out;
  Result<config::ParseOutcome> outcome = parser.Parse(args, env, out);
  if (!outcome) return outcome.error();
  if (!outcome->exit) {
    (void)parser.Dump("kubernetes", "kubernetes.AgentConfig");
    (void)agent.AdminAPIAddr();
  }
  return Error();
}

}  // namespace quillbay::config::kubernetes

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillbay::Error err = quillbay::config::kubernetes::ParseSettingsFuzzInput(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (err && err.Message().empty()) std::abort();
  return 0;
}
