// The process-level run loop. During start-up every long-running activity registers itself as
// a service; Run runs them side by side with the termination watcher (and a metrics reporter
// when anything produces metrics) until a termination signal, a failing service or the end of
// the caller's context stops them all. Cleanup then runs the registered clean-ups newest first.
//
// Registration happens on the start-up thread before Run; a System is run once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"

namespace quillbay::system {

using Check = std::function<Error(const Context&)>;

class HealthChecker {
 public:
  virtual ~HealthChecker() = default;
  struct Checks {
    std::string name;
    Check ready;  // may be empty
    Check live;   // may be empty
  };
  virtual Checks HealthChecks() = 0;
};

struct TaggedValue {
  double value = 0;
  std::vector<std::string> tags;  // "key:value"
};

class GaugeProducer {
 public:
  virtual ~GaugeProducer() = default;
  virtual std::string GaugeName() = 0;
  virtual std::map<std::string, std::vector<TaggedValue>> Gauges(const Context& ctx) = 0;
};

class MetricProducer {
 public:
  virtual ~MetricProducer() = default;
  virtual std::string MetricName() = 0;
  virtual std::map<std::string, double> Gauges(const Context& ctx) = 0;
};

class System {
 public:
  using Service = std::function<Error(const Context&)>;
  using Watcher = std::function<Error(const Context&, Duration)>;

  System();

  void AddService(Service service);
  void AddHealthCheck(std::shared_ptr<HealthChecker> checker);
  void AddMetrics(std::shared_ptr<MetricProducer> producer);
  void AddGauges(std::shared_ptr<GaugeProducer> producer);
  void AddCleanup(Service cleanup);
  const std::vector<std::shared_ptr<HealthChecker>>& HealthChecks() const { return checks_; }

  // Runs every service until all have returned. The first error of any member (a failing
  // service, or the termination watcher's "terminated" warning) cancels the others and is the
  // result. The caller's context ending stops everything with the services' own result.
  Error Run(const Context& ctx, Duration shutdown_delay);
  // Runs the clean-ups newest first; a failure is logged and the rest still run.
  void Cleanup(const Context& ctx);

  // The termination watcher; replaceable for tests. Defaults to termination::Handle.
  Watcher watcher;
  // The clock of the metrics loop.
  Clock* clock = &Clock::Real();

 private:
  void ReportMetrics(const Context& ctx);

  std::vector<Service> services_;
  std::vector<std::shared_ptr<HealthChecker>> checks_;
  std::vector<std::shared_ptr<GaugeProducer>> gauges_;
  std::vector<std::shared_ptr<MetricProducer>> metrics_;
  std::vector<Service> cleanups_;
};

}  // namespace quillbay::system
