#include <nlohmann/json.hpp>

#include "common/healthcheck/health.h"
#include "common/healthcheck/pprof.h"
#include "common/httpserver/middleware.h"
#include "common/o11y/o11y.h"

namespace quillbay::healthcheck {

namespace {

httpserver::Call::Func Serve(Registry& registry) {
  return [&registry](httpserver::Call& c) {
    const Context& ctx = c.request->ctx;
    Report report = registry.Measure(ctx);
    int status = 200;
    if (report.status == kStatusUnavailable) {
      o11y::AddField(ctx, "failures", nlohmann::json(report.failures).dump());
      status = 503;
    }
    c.response.SetHeader("Content-Type", "application/json; charset=utf-8");
    c.response.Write(status, report.ToJSON());
  };
}

}  // namespace

Result<std::shared_ptr<API>> New(
    const Context& ctx, const std::vector<std::shared_ptr<system::HealthChecker>>& checkers,
    Duration check_timeout) {
  auto api = std::make_shared<API>();
  api->router_ = httpserver::Default(ctx, "admin");
  for (const auto& checker : checkers) {
    system::HealthChecker::Checks checks = checker->HealthChecks();
    if (checks.ready) {
      if (Error err = api->ready_->Register(checks.name, checks.ready, check_timeout)) {
        return Wrap(err, "failed to create health checks");
      }
    }
    if (checks.live) {
      if (Error err = api->live_->Register(checks.name, checks.live, check_timeout)) {
        return Wrap(err, "failed to create health checks");
      }
    }
  }
  api->router_->GET("/live", Serve(*api->live_));
  api->router_->GET("/ready", Serve(*api->ready_));
  api->router_->GET("/debug/pprof/*prof", ProfilingHandler());
  return api;
}

Result<std::shared_ptr<httpserver::HTTPServer>> Load(const Context& ctx, const std::string& address,
                                                     system::System& sys) {
  auto api = New(ctx, sys.HealthChecks());
  if (!api.ok()) return Error::New("error creating health check API");
  std::shared_ptr<API> keep = *api;
  httpserver::Handler inner = keep->Handler();
  // The handler keeps the API (router and registries) alive as long as the server.
  return httpserver::Load(
      ctx, sys, "admin", address,
      [keep, inner](httpserver::Request& req, httpserver::Response& resp) { inner(req, resp); });
}

}  // namespace quillbay::healthcheck
