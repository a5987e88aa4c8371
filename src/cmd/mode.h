// The runner's modes, one sub-command each. A mode owns its settings record and turns it into
// what start-up assembles: observability settings, the driver with its services and tokens, and
// the task service's settings.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"
#include "config/o11y.h"
#include "config/settings.h"
#include "driver/driver.h"
#include "service/service.h"

namespace quillbay::cmd {

// What start-up needs from the selected mode. Built empty, filled by the command-line parser
// through Bind, checked by Validate; the other operations run on the start-up thread after
// parsing.
class Mode {
 public:
  virtual ~Mode() = default;

  // Declares every setting of the mode (without the mode's environment prefix).
  virtual void Bind(config::Binder& b) = 0;
  // The first broken rule's message, or success; the parser prefixes it with the mode's name.
  virtual Error Validate() const = 0;
  // Where the parser stores the value of the mode's configuration-file flag; null when the mode
  // reads no configuration file.
  virtual std::string* ConfigPath() { return nullptr; }

  // "host:port" of the admin HTTP server; empty: no admin server.
  virtual std::string HealthCheckAddress() const = 0;
  virtual const config::O11y& O11yConfig() const = 0;
  // Delay between a termination signal and the start of the shutdown.
  virtual Duration ServiceShutdownDelay() const = 0;
  // True when the log level is "debug".
  virtual bool IsDebug() const = 0;
  // The execution driver, its own services and the token of each resource class. Errors are
  // the driver's own (start-up wraps them as "failed to make driver").
  virtual Result<driver::Bundle> MakeDriver(const Context& ctx) const = 0;
  // The task service's settings from this mode's configuration; start-up fills in the system,
  // version, stop switch, driver and tokens.
  virtual service::Config ServiceConfig() const = 0;
};

// One row of the table of modes.
struct ModeSpec {
  std::string name;  // the sub-command
  std::string help;  // one line for the command list
  bool is_default = false;
  std::string env_prefix;   // in front of every environment variable of the mode
  std::string record_name;  // the settings record's name in the debug dump
  std::optional<config::FlagSpec> config_flag;  // a flag naming a YAML configuration file
  std::function<std::unique_ptr<Mode>()> make;
};

// Every mode, in the order of the command list.
const std::vector<ModeSpec>& Modes();

// The kubernetes mode: any number of resource classes, each task in its own pod.
std::unique_ptr<Mode> NewKubernetesMode();

// The machine mode: one resource class served from this host.
std::unique_ptr<Mode> NewMachineMode();

}  // namespace quillbay::cmd
