/*
 * Settings of the machine mode. ConfigFlag describes the -c flag that names the YAML configuration
 * file. Bind declares the settings in embedded sections, each with its own flag prefix,
 * environment prefix and YAML key; for example, the auth token is --api.auth-token, API_AUTH_TOKEN
 * or api.auth_token. Validate then checks the parsed values: the token, the runner section's own
 * rules and the form of the admin address.
 */
#include "config/machine/config.h"

#include <algorithm>
#include <cctype>
#include <string_view>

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
  // The observability settings sit under "logging.", so their flags and variables start with
  // logging. and LOGGING_.
  b.Embed({.field = "O11y", .prefix = "logging.", .env_prefix = "LOGGING_", .yaml = "logging"},
          [this](Binder& inner) { o11y.Bind(inner); });
  // The debug section is marked hidden; its only setting overrides the task-agent version.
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
            // Required: a parse that sets it by no flag, variable or YAML key fails.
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
  // With no env_prefix here, the runner section's variables carry only the names runner.Bind gives
  // them.
  b.Embed({.field = "Runner", .prefix = "runner.", .yaml = "runner"},
          [this](Binder& inner) { runner.Bind(inner); });
  b.Embed({.field = "Admin", .prefix = "admin.", .env_prefix = "ADMIN_", .yaml = "admin"},
          [this](Binder& inner) {
            // No default is given, so the address stays empty unless set, and Validate then skips
            // its format check.
            inner.Flag(&admin.address,
                       {.field = "Address",
                        .name = "address",
                        .help = "host:port of the admin server (probes, metrics, profiling); "
                                "empty: no admin server",
                        .env = "ADDRESS",
                        .placeholder = "HOST:PORT",
                        .yaml = "address"});
          });
}

Error AgentConfig::Validate() const {
  // The emptiness check comes first, before any trimming.
  if (api.auth_token.empty()) return Error::New("api.auth_token must be set");
  std::string_view token = api.auth_token.Value();
  // The cast to unsigned char keeps std::isspace defined for bytes above 127.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!token.empty() && space(token.front())) token.remove_prefix(1);
  while (!token.empty() && space(token.back())) token.remove_suffix(1);
  // The comparison is made after trimming, so " << AUTH_TOKEN >>\n" is refused too.
  if (token == "<< AUTH_TOKEN >>") {
    return Error::New("api.auth_token cannot have the value '<< AUTH_TOKEN >>'");
  }
  // The runner section's first error is returned as it is.
  if (Error err = runner.Validate()) return err;
  if (!admin.address.empty()) {
    // The host may be empty (every interface) or a bracketed IPv6 address.
    size_t colon = admin.address.rfind(':');
    // The port is the text after the last colon, so "[::1]:8080" yields "8080" and ":9000" yields
    // "9000" with an empty host. With no colon the port is empty and the address is refused.
    std::string_view port = colon == std::string::npos
                                ? std::string_view()
                                : std::string_view(admin.address).substr(colon + 1);
    // At most five digits keeps std::stoi from overflowing. "99999" passes this test but is then
    // refused as above 65535.
    bool numeric =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!numeric || std::stoi(std::string(port)) > 65535) {
      return Errorf("admin.address must be host:port, got \"{}\"", admin.address);
    }
  }
  return Error();
}

}  // namespace quillbay::config::machine
