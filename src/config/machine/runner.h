// The "runner" settings of the machine mode: the runner's name, where task-agents are kept
// and how each task-agent runs on this host.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/errors.h"
#include "config/settings.h"

namespace quillbay::config::machine {

inline constexpr const char* kTaskModeContinuous = "continuous";
inline constexpr const char* kTaskModeSingleTask = "single-task";

// Words placed before the task-agent command, e.g. ['sudo','-u','builder'].
// Its text form is a YAML sequence; a list of exactly one empty text is the empty list.
struct CmdPrefix {
  std::optional<std::vector<std::string>> words;  // absent: never set

  // "" when absent, otherwise ['a','b'] (so the empty list is ['']).
  std::string String() const;
  static Result<CmdPrefix> Parse(std::string_view text);
  bool empty() const { return !words || words->empty(); }
  friend bool operator==(const CmdPrefix&, const CmdPrefix&) = default;
};

struct SSHConfig {
  std::string advertise_addr;
};

struct RunnerConfig {
  std::string name;
  std::string task_agent_dir;
  Duration idle_timeout{0};
  std::string task_mode;
  Duration max_run_time{0};
  std::string work_dir;
  bool cleanup_work_dir = false;
  bool use_home_ssh_dir_for_checkout_keys = false;
  CmdPrefix command_prefix;
  SSHConfig ssh;

  void Bind(Binder& b);
  // The first broken rule's message, or success.
  Error Validate() const;
};

}  // namespace quillbay::config::machine

namespace quillbay::config {

template <>
struct SettingTraits<machine::CmdPrefix> {
  using T = machine::CmdPrefix;
  static Error Parse(std::string_view text, T& out);
  static std::string Format(const T& v) { return v.String(); }
  static std::string Display(const T& v) { return v.String(); }
  static bool IsZero(const T& v) { return !v.words; }
  static Error FromYaml(const YAML::Node& node, T& out);
  static constexpr bool kIsBool = false;
  static constexpr const char* kPlaceholder = "CMD-PREFIX";
};

}  // namespace quillbay::config
