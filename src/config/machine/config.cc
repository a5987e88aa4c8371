#include "config/machine/config.h"

#include <cctype>

#include "driver/machine/machine.h"

namespace quillbay::config::machine {

FlagSpec AgentConfig::ConfigFlag() {
  return {.field = "ConfigPath",
          .name = "config",
          .short_name = 'c',
          .help = "Path to configuration YAML file.",
          .placeholder = "CONFIG-PATH",
          .path = true};
}

void AgentConfig::Bind(Binder& b) {
  b.Embed({.field = "O11y", .prefix = "logging.", .env_prefix = "LOGGING_", .yaml = "logging"},
          [this](Binder& inner) { o11y.Bind(inner); });
  b.Embed({.field = "Debug",
           .prefix = "debug.",
           .env_prefix = "DEBUG_",
           .yaml = "debug",
           .hidden = true},
          [this](Binder& inner) {
            inner.Flag(&debug.task_agent_version, {.field = "TaskAgentVersion",
                                                   .name = "task-agent-version",
                                                   .help = "Override the task-agent version",
                                                   .env = "TASK_AGENT_VERSION",
                                                   .yaml = "task_agent_version"});
          });
  b.Embed({.field = "API", .prefix = "api.", .env_prefix = "API_", .yaml = "api"},
          [this](Binder& inner) {
            inner.Flag(&api.auth_token, {.field = "AuthToken",
                                         .name = "auth-token",
                                         .help = "The resource-class token.",
                                         .env = "AUTH_TOKEN",
                                         .required = true,
                                         .yaml = "auth_token"});
            inner.Flag(&api.url, {.field = "URL",
                                  .name = "url",
                                  .help = "Base URL of the runner API.",
                                  .env = "URL",
                                  .default_value = kDefaultRunnerAPIURL,
                                  .yaml = "url"});
          });
  b.Embed({.field = "Runner", .prefix = "runner.", .yaml = "runner"},
          [this](Binder& inner) { runner.Bind(inner); });
}

Error AgentConfig::Validate() const {
  if (api.auth_token.empty()) return Error::New("api.auth_token must be set");
  std::string_view token = api.auth_token.Value();
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!token.empty() && space(token.front())) token.remove_prefix(1);
  while (!token.empty() && space(token.back())) token.remove_suffix(1);
  if (token == "<< AUTH_TOKEN >>") {
    return Error::New("api.auth_token cannot have the value '<< AUTH_TOKEN >>'");
  }
  return runner.Validate();
}

Result<quillbay::driver::Agent> AgentConfig::MakeDriver(const Context&) const {
  quillbay::driver::Agent agent;
  agent.driver = std::make_shared<quillbay::driver::machine::Driver>(runner);
  agent.tokens_by_resource_class_name[""] = api.auth_token;
  return agent;
}

service::Config AgentConfig::ServiceConfig() const {
  service::Config c;
  c.runner_api_url = api.url;
  c.agent_name = runner.name;
  c.task_agent_dir = runner.task_agent_dir;
  c.max_run_time = runner.max_run_time;
  c.max_concurrent_tasks = 1;
  c.check_enabled = false;
  c.check_threshold = 0;
  c.check_interval = Duration(0);
  c.task_agent_override = debug.task_agent_version;
  c.http_stats_tracing = IsDebug();
  return c;
}

}  // namespace quillbay::config::machine
