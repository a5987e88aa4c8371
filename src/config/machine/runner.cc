/*
 * Parses and prints the command-prefix list, declares each runner setting to the binder, and
 * checks the runner settings. Prefix text is loaded by yaml-cpp and handed to FromNode, and the
 * SettingTraits specialization passes configuration-file nodes straight to FromNode as well, so
 * every source gets the same shape check. Validate applies the name rules in a fixed order, then
 * checks the SSH address if one is set, and returns at the first failure.
 */
#include "config/machine/runner.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quillbay::config::machine {

namespace {

// A null node gives an unset prefix. A scalar or a map gives an error carrying a one-based line,
// from yaml-cpp's zero-based mark. Sequence items must be scalars or nulls, and a null item
// becomes an empty text.
Result<CmdPrefix> FromNode(const YAML::Node& node) {
  CmdPrefix out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) {
    std::string value = node.IsScalar() ? " `" + node.Scalar() + "`" : "";
    std::string kind = node.IsMap() ? "!!map" : "!!str";
    return Errorf("yaml: unmarshal errors:\n  line {}: cannot unmarshal {}{} into a list of texts",
                  node.Mark().line + 1, kind, value);
  }
  std::vector<std::string> words;
  for (const auto& item : node) {
    if (!item.IsScalar() && !item.IsNull()) {
      return Errorf(
          "yaml: unmarshal errors:\n  line {}: cannot unmarshal a nested value into a text",
          item.Mark().line + 1);
    }
    words.push_back(item.IsNull() ? std::string() : item.Scalar());
  }
  // One empty word is how String prints the empty list, so [''] reads back as a set but empty
  // list, the same result as [].
  if (words.size() == 1 && words[0].empty()) words.clear();
  out.words = std::move(words);
  return out;
}

}  // namespace

// An unset prefix prints as nothing. A set one prints as a single-quoted YAML flow sequence, and
// an empty set list prints as [''], which FromNode turns back into the empty list.
std::string CmdPrefix::String() const {
  if (!words) return std::string();
  std::string out = "['";
  for (size_t i = 0; i < words->size(); ++i) {
    if (i > 0) out += "','";
    // Quotes inside a single-quoted YAML scalar are doubled, so the text reads back.
    for (char c : (*words)[i]) out += c == '\'' ? std::string("''") : std::string(1, c);
  }
  return out + "']";
}

// Empty text loads as a null node and so parses to an unset prefix. yaml-cpp syntax errors become
// a message with a one-based line.
Result<CmdPrefix> CmdPrefix::Parse(std::string_view text) {
  try {
    return FromNode(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
}

// Each Flag call ties a field to its flag name, environment suffix and YAML key, and the binder
// adds the caller's prefixes. Fields marked .path are expanded against the home and working
// directories when applied. Fields with no default_value are only assigned when some source gives
// them.
void RunnerConfig::Bind(Binder& b) {
  b.Flag(&name, {.field = "Name",
                 .name = "name",
                 .help = "Name of this runner.",
                 .env = "NAME",
                 .required = true,
                 .yaml = "name"});
  b.Flag(&task_agent_dir, {.field = "TaskAgentDir",
                           .name = "task-agent-directory",
                           .help = "Directory where task-agent binaries are kept.",
                           .env = "TASK_AGENT_DIRECTORY",
                           .default_value = "~/.local/libexec/quillbay",
                           .path = true,
                           .yaml = "task_agent_directory"});
  b.Flag(&idle_timeout, {.field = "IdleTimeout",
                         .name = "idle-timeout",
                         .help = "Stop after this long without a claimed task; 0 means never.",
                         .env = "IDLE_TIMEOUT",
                         .yaml = "idle_timeout"});
  // The parser compares the final formatted value against enum_values after all sources apply, so
  // any other mode text fails.
  b.Flag(&task_mode, {.field = "TaskMode",
                      .name = "mode",
                      .help = "Run tasks continuously, or stop after a single task.",
                      .env = "MODE",
                      .default_value = kTaskModeContinuous,
                      .enum_values = {kTaskModeContinuous, kTaskModeSingleTask},
                      .yaml = "mode"});
  b.Flag(&max_run_time, {.field = "MaxRunTime",
                         .name = "max-run-time",
                         .help = "Maximum run time of a task.",
                         .env = "MAX_RUN_TIME",
                         .default_value = "5h",
                         .yaml = "max_run_time"});
  b.Flag(&work_dir, {.field = "WorkDir",
                     .name = "working-directory",
                     .help = "Working directory of tasks.",
                     .env = "WORK_DIR",
                     .default_value = ".",
                     .path = true,
                     .yaml = "working_directory"});
  b.Flag(&cleanup_work_dir, {.field = "CleanupWorkDir",
                             .name = "cleanup-working-directory",
                             .help = "Remove the working directory after each task.",
                             .env = "CLEANUP_WORK_DIR",
                             .default_value = "false",
                             .yaml = "cleanup_working_directory"});
  b.Flag(&use_home_ssh_dir_for_checkout_keys,
         {.field = "UseHomeSSHDirForCheckoutKeys",
          .name = "use-home-ssh-dir-for-checkout-keys",
          .help = "Write checkout keys into the home directory's .ssh directory.",
          .env = "USE_HOME_SSH_DIR_FOR_CHECKOUT_KEYS",
          .default_value = "false",
          .yaml = "use_home_ssh_dir_for_checkout_keys"});
  // A flag or environment value arrives as YAML text to parse, while a configuration-file value
  // arrives as the YAML node itself.
  b.Flag(&command_prefix, {.field = "CommandPrefix",
                           .name = "command-prefix",
                           .help = "Words placed before the task-agent command, as a YAML list "
                                   "such as ['sudo','-u','builder'].",
                           .env = "COMMAND_PREFIX",
                           .yaml = "command_prefix"});
  // The SSH settings get flag names starting "ssh.", the SSH_ environment prefix after whatever
  // prefix the caller's binder holds, and the YAML path ssh/advertise_addr.
  b.Embed({.field = "SSH", .prefix = "ssh.", .env_prefix = "SSH_", .yaml = "ssh"},
          [this](Binder& inner) {
            inner.Flag(&ssh.advertise_addr, {.field = "AdvertiseAddr",
                                             .name = "advertise-addr",
                                             .help = "Address (host:port) advertised for SSH "
                                                     "reruns.",
                                             .env = "ADVERTISE_ADDR",
                                             .placeholder = "HOST:PORT",
                                             .yaml = "advertise_addr"});
          });
}

namespace {

// The cast to unsigned char keeps bytes above 127 from reaching isspace as negative values.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Names must be 1 to 64 bytes, each an ASCII letter, digit, or one of . ( ) _ - and space. Any
// non-ASCII byte fails, so the limit counts bytes, not characters.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '(' || c == ')' || c == '_' || c == '-' || c == ' ';
  });
}

// Splits "host:port" or "[v6host]:port"; the port may be empty.
bool SplitHostPort(std::string_view addr, std::string_view& host, std::string_view& port) {
  // A bracketed host must be followed directly by ':'. For example, "[::1]:22" gives host "::1"
  // and port "22", while "[::1" fails for lack of ']'.
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return false;
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
    if (host.find('[') != std::string_view::npos || port.find_first_of("[]") != port.npos) {
      return false;
    }
    return true;
  }
  // Unbracketed addresses split at the last colon, and the host may hold no further colon. So
  // "a:b:22" fails, while ":22" gives an empty host.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  return host.find_first_of(":[]") == std::string_view::npos &&
         port.find_first_of("[]") == std::string_view::npos;
}

// The five-digit cap keeps from_chars within int range: "123456" fails on length, and "99999"
// fails on value. Zero is accepted.
bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  return value <= 65535;
}

}  // namespace

// Rules run in order: empty name, the sentinel after trimming, the name equal to runner_name in
// any case, the name's characters, and then the SSH address only when it is non-empty.
Error RunnerConfig::Validate() const {
  if (name.empty()) return Error::New("runner.name must be set");
  if (TrimSpace(name) == "<< AGENT_NAME >>") {
    return Error::New("runner.name cannot have the value '<< AGENT_NAME >>'");
  }
  // Case folding uses byte-wise tolower, so "Runner_Name" also matches.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "runner_name") {
    return Error::New("runner.name cannot have the value 'RUNNER_NAME', 'runner_name'");
  }
  if (!ValidName(name)) {
    return Error::New("runner.name must contain only letters, numbers, .()_-, and spaces");
  }
  if (!ssh.advertise_addr.empty()) {
    std::string_view host, port;
    if (!SplitHostPort(ssh.advertise_addr, host, port)) {
      return Error::New("runner.ssh.advertise_addr must be a host:port");
    }
    if (!ValidPort(port)) {
      return Error::New("runner.ssh.advertise_addr must have a host:port with a port of 54782");
    }
  }
  return Error();
}

}  // namespace quillbay::config::machine

namespace quillbay::config {

// Command-line and environment values go through YAML parsing, and out is changed only on success.
Error SettingTraits<machine::CmdPrefix>::Parse(std::string_view text, T& out) {
  auto parsed = T::Parse(text);
  if (!parsed.ok()) return parsed.error();
  out = std::move(*parsed);
  return Error();
}

// A configuration-file node is checked directly rather than printed and parsed again.
Error SettingTraits<machine::CmdPrefix>::FromYaml(const YAML::Node& node, T& out) {
  auto parsed = machine::FromNode(node);
  if (!parsed.ok()) return parsed.error();
  out = std::move(*parsed);
  return Error();
}

}  // namespace quillbay::config
