// Health registries and the admin API that serves them: "/live" and "/ready" answer the report
// of their registry as JSON (503 when it is "Unavailable"); "/debug/pprof/*prof" holds the
// profiling endpoints.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/httpserver/router.h"
#include "common/httpserver/server.h"
#include "common/mutex.h"
#include "common/o11y/prometheus.h"
#include "common/system/system.h"

namespace quillbay::healthcheck {

inline constexpr const char* kStatusOK = "OK";
inline constexpr const char* kStatusPartial = "Partially Available";
inline constexpr const char* kStatusUnavailable = "Unavailable";
inline constexpr const char* kTimeoutText = "Timeout during health check";
inline constexpr Duration kCheckTimeout = std::chrono::seconds(5);

struct Report {
  std::string status;
  Time timestamp;
  std::map<std::string, std::string> failures;  // check name -> failure text

  // {"status", "timestamp" (RFC 3339 with fractions and offset), "failures" (only when a check
  // failed), "component": {"name": "", "version": ""}}, members in that order.
  std::string ToJSON() const;
};

// A set of named checks measured together. Registration happens before use; Measure is
// thread-safe.
class Registry {
 public:
  Registry() = default;
  // Waits for checks that outlived their timeout.
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Errors: "health check must have a name to be registered", "health check \"x\" is already
  // registered".
  Error Register(const std::string& name, system::Check check, Duration timeout,
                 bool skip_on_error = false);
  // Runs every check concurrently, each bounded by its timeout. A failing check records its
  // message, one that times out "Timeout during health check".
  Report Measure(const Context& ctx);

 private:
  struct Entry {
    std::string name;
    system::Check check;
    Duration timeout;
    bool skip_on_error;
  };
  std::vector<Entry> entries_;
  Mutex mu_;
  std::list<std::thread> late_ GUARDED_BY(mu_);  // checks still running after their timeout
};

// The admin API: a router with "/live", "/ready" and the profiling routes.
class API {
 public:
  httpserver::Handler Handler() const { return router_->AsHandler(); }
  Registry& Readiness() { return *ready_; }
  Registry& Liveness() { return *live_; }
  // Adds "/metrics": registry's families and the process metrics in the Prometheus text format.
  // Call before serving.
  void ServeMetrics(std::shared_ptr<o11y::PrometheusRegistry> registry);

 private:
  friend Result<std::shared_ptr<API>> New(
      const Context&, const std::vector<std::shared_ptr<system::HealthChecker>>&, Duration);
  std::unique_ptr<httpserver::Router> router_;
  std::unique_ptr<Registry> ready_ = std::make_unique<Registry>();
  std::unique_ptr<Registry> live_ = std::make_unique<Registry>();
};

// Builds the API over checkers' readiness and liveness checks, each bounded by check_timeout.
// Error: "failed to create health checks: <registry error>".
Result<std::shared_ptr<API>> New(
    const Context& ctx, const std::vector<std::shared_ptr<system::HealthChecker>>& checkers,
    Duration check_timeout = kCheckTimeout);

// New with the system's checkers (and "/metrics" when metrics is not null), served as the
// "admin" server on address and registered with sys. Errors: "error creating health check API",
// or httpserver::Load's.
Result<std::shared_ptr<httpserver::HTTPServer>> Load(
    const Context& ctx, const std::string& address, system::System& sys,
    std::shared_ptr<o11y::PrometheusRegistry> metrics = nullptr);

}  // namespace quillbay::healthcheck
