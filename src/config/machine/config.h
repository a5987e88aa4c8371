// Settings of the `machine` mode: one resource class served from this host.
#pragma once

#include <string>

#include "common/duration.h"
#include "common/secret.h"
#include "config/defaults.h"
#include "config/machine/runner.h"
#include "config/o11y.h"
#include "config/settings.h"

namespace quillbay::config::machine {

struct DebugConfig {
  std::string task_agent_version;
};

// The admin server (probes, /metrics, profiling), off unless an address is given.
struct AdminConfig {
  std::string address;  // "host:port"; empty: no admin server
};

struct APIConfig {
  secret::String auth_token;
  std::string url;
};

// The settings record of the machine mode. Start-up (cmd/) turns it into the machine driver's
// options and the task service's settings.
struct AgentConfig {
  std::string config_path;
  config::O11y o11y;
  DebugConfig debug;
  APIConfig api;
  RunnerConfig runner;
  AdminConfig admin;

  // Declares every setting; the caller embeds the result with the "QUILLBAY_RUNNER_" prefix.
  void Bind(Binder& b);
  // The --config/-c flag.
  static FlagSpec ConfigFlag();
  // The first broken rule's message (token first, then the runner settings, then the admin
  // address), or success.
  Error Validate() const;
  bool IsDebug() const { return o11y.IsDebug(); }
};

}  // namespace quillbay::config::machine
