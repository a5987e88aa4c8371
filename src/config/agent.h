// What start-up needs from the settings of a runner mode.
#pragma once

#include <string>

#include "common/duration.h"
#include "common/errors.h"
#include "config/o11y.h"
#include "driver/driver.h"
#include "service/service.h"

namespace quillbay::config {

class Agent {
 public:
  virtual ~Agent() = default;
  // "host:port" of the admin HTTP server; empty: no admin server.
  virtual std::string HealthCheckAddress() const = 0;
  virtual const O11y& O11yConfig() const = 0;
  // Delay between a termination signal and the start of the shutdown.
  virtual Duration ServiceShutdownDelay() const = 0;
  virtual bool IsDebug() const = 0;
  virtual Error Validate() const = 0;
  // The execution driver, its own services and the token of each resource class.
  virtual Result<driver::Agent> MakeDriver(const Context& ctx) const = 0;
  // The task service's settings from this mode's configuration; start-up fills in the system,
  // version, stop switch, driver and tokens.
  virtual service::Config ServiceConfig() const = 0;
};

}  // namespace quillbay::config
