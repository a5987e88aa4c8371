// Settings of the `machine` mode: one resource class served from this host.
#pragma once

#include <string>

#include "common/secret.h"
#include "config/agent.h"
#include "config/machine/driver/config.h"
#include "config/o11y.h"
#include "config/settings.h"

namespace quillbay::config::machine {

// The hosted runner API's base address.
inline constexpr const char* kDefaultRunnerAPIURL = "https://runner.quillbay.io";

struct DebugConfig {
  std::string task_agent_version;
};

struct APIConfig {
  secret::String auth_token;
  std::string url;
};

class AgentConfig final : public Agent {
 public:
  std::string config_path;
  config::O11y o11y;
  DebugConfig debug;
  APIConfig api;
  driver::Config runner;

  // Declares every setting; the caller embeds the result with the "QUILLBAY_RUNNER_" prefix.
  void Bind(Binder& b);
  // The --config/-c flag.
  static FlagSpec ConfigFlag();

  std::string HealthCheckAddress() const override { return std::string(); }
  const config::O11y& O11yConfig() const override { return o11y; }
  Duration ServiceShutdownDelay() const override { return std::chrono::seconds(1); }
  bool IsDebug() const override { return o11y.IsDebug(); }
  Error Validate() const override;
  // The machine driver with a copy of the runner settings, no services, and the one token
  // under the empty resource-class name (the runner API knows the class from the token).
  Result<quillbay::driver::Agent> MakeDriver(const Context& ctx) const override;
  // One task at a time, no constraint checks; runner API call metrics at debug level.
  service::Config ServiceConfig() const override;
};

}  // namespace quillbay::config::machine
