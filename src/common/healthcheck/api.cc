/*
 * Builds the admin HTTP API. New puts each checker's readiness and liveness checks into two
 * registries and routes "/live", "/ready" and the profiling paths. ServeMetrics optionally adds
 * "/metrics", and Load puts the whole thing behind an "admin" server registered with the system.
 * Each probe request runs Registry::Measure under the request's context and answers the report as
 * JSON, with 503 and a span field listing the failures when the status is Unavailable. The
 * server's handler captures the API's shared pointer, so the router and registries outlive every
 * request.
 */
#include <atomic>
#include <nlohmann/json.hpp>

#include "common/healthcheck/health.h"
#include "common/healthcheck/pprof.h"
#include "common/httpserver/middleware.h"
#include "common/o11y/o11y.h"

namespace quillbay::healthcheck {

namespace {

httpserver::Call::Func Serve(Registry& registry) {
  // The registry is captured by reference, so it must outlive the returned function; here it is
  // owned by the API, which the Load handler keeps alive.
  return [&registry](httpserver::Call& c) {
    const Context& ctx = c.request->ctx;
    Report report = registry.Measure(ctx);
    int status = 200;
    if (report.status == kStatusUnavailable) {
      // The failures map is serialized to a JSON string and attached to the request's span under
      // "failures".
      o11y::AddField(ctx, "failures", nlohmann::json(report.failures).dump());
      status = 503;
    }
    c.response.SetHeader("Content-Type", "application/json; charset=utf-8");
    c.response.Write(status, report.ToJSON());
  };
}

}  // namespace

void API::ServeMetrics(std::shared_ptr<o11y::PrometheusRegistry> registry) {
  router_->GET("/metrics", [registry = std::move(registry)](httpserver::Call& c) {
    // The last answer's size, so that one allocation usually fits the next.
    static std::atomic<size_t> size_hint{16 * 1024};
    std::string out;
    out.reserve(size_hint.load(std::memory_order_relaxed));
    registry->Render(out);
    // Keeps one eighth of headroom; for example, a 40000-byte answer makes the next call reserve
    // 45000 bytes.
    size_hint.store(out.size() + out.size() / 8, std::memory_order_relaxed);
    c.response.SetHeader("Content-Type", std::string(o11y::kPrometheusContentType));
    c.response.Write(200, out);
  });
}

Result<std::shared_ptr<API>> New(
    const Context& ctx, const std::vector<std::shared_ptr<system::HealthChecker>>& checkers,
    Duration check_timeout) {
  auto api = std::make_shared<API>();
  api->router_ = httpserver::Default(ctx, "admin");
  for (const auto& checker : checkers) {
    system::HealthChecker::Checks checks = checker->HealthChecks();
    // A checker may supply only one of its two checks, and a null one is skipped; registries are
    // separate, so one name can appear once in each.
    if (checks.ready) {
      if (Error err = api->ready_->Register(checks.name, checks.ready, check_timeout)) {
        // Returns on the first registration error, so the partly built API is discarded.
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
  // google-pprof posts the addresses it wants named.
  api->router_->Handle("POST", "/debug/pprof/*prof", ProfilingHandler());
  return api;
}

Result<std::shared_ptr<httpserver::HTTPServer>> Load(
    const Context& ctx, const std::string& address, system::System& sys,
    std::shared_ptr<o11y::PrometheusRegistry> metrics) {
  // Uses the default check timeout; the underlying error's text is dropped and only a fixed
  // message is returned.
  auto api = New(ctx, sys.HealthChecks());
  if (!api.ok()) return Error::New("error creating health check API");
  std::shared_ptr<API> keep = *api;
  if (metrics) keep->ServeMetrics(std::move(metrics));
  httpserver::Handler inner = keep->Handler();
  // The handler keeps the API (router and registries) alive as long as the server.
  return httpserver::Load(
      ctx, sys, "admin", address,
      [keep, inner](httpserver::Request& req, httpserver::Response& resp) { inner(req, resp); });
}

}  // namespace quillbay::healthcheck
