/*
 * Implements System. The Add methods append to member vectors. Run starts the watcher, every
 * registered service and, when any producer is registered, a metrics loop as members of one
 * TaskGroup, then returns the group's first error. Cleanup calls the clean-ups in reverse order of
 * registration. ReportMetrics reads each producer once per pass and sends every value as a gauge
 * named gauge.<producer>.<gauge>.
 */
#include "common/system/system.h"

#include <fmt/format.h>

#include "common/backoff.h"
#include "common/o11y/o11y.h"
#include "common/sync.h"
#include "common/system/termination.h"
#include "common/worker/worker.h"

namespace quillbay::system {

// The default watcher uses termination::Handle's default clock, not the clock field.
System::System()
    : watcher([](const Context& ctx, Duration delay) { return termination::Handle(ctx, delay); }) {}

void System::AddService(Service service) { services_.push_back(std::move(service)); }
void System::AddHealthCheck(std::shared_ptr<HealthChecker> c) { checks_.push_back(std::move(c)); }
void System::AddMetrics(std::shared_ptr<MetricProducer> p) { metrics_.push_back(std::move(p)); }
void System::AddGauges(std::shared_ptr<GaugeProducer> p) { gauges_.push_back(std::move(p)); }
void System::AddCleanup(Service cleanup) { cleanups_.push_back(std::move(cleanup)); }

namespace {

// Replaces each '-' with '_' and keeps every other character; task-pods becomes task_pods.
std::string MetricSafe(std::string name) {
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

}  // namespace

void System::ReportMetrics(const Context& ctx) {
  o11y::MetricsProvider& client = o11y::FromContext(ctx).MetricsProvider();
  for (const auto& producer : metrics_) {
    std::string name = MetricSafe(producer->MetricName());
    // Each entry becomes one untagged gauge. The send result is discarded, so a failed send does
    // not stop the rest.
    for (const auto& [gauge, value] : producer->Gauges(ctx)) {
      (void)client.Gauge(fmt::format("gauge.{}.{}", name, gauge), value, {}, 1);
    }
  }
  for (const auto& producer : gauges_) {
    std::string name = MetricSafe(producer->GaugeName());
    for (const auto& [gauge, values] : producer->Gauges(ctx)) {
      // Each tagged value is sent separately under the same name, differing only in its tags; a
      // gauge with two values gives two calls.
      for (const auto& v : values) {
        (void)client.Gauge(fmt::format("gauge.{}.{}", name, gauge), v.value, v.tags, 1);
      }
    }
  }
}

Error System::Run(const Context& ctx, Duration shutdown_delay) {
  auto [span_ctx, span] = o11y::StartSpan(ctx, "system: run");
  span->RecordMetric(o11y::Timing("system.run", {"result"}));

  // The services run under the caller's context, not the span's.
  TaskGroup group(ctx);
  // The watcher is a member like any service. The default watcher's Terminated warning cancels
  // every service, and it returns success once the group's context ends for another reason.
  group.Go([this, shutdown_delay](const Context& gctx) { return watcher(gctx, shutdown_delay); });
  // Each service gets the group's context, not ctx, so one member's failure reaches all the
  // others.
  for (const auto& service : services_) group.Go(service);
  if (!metrics_.empty() || !gauges_.empty()) {
    // This member always returns success, so the metrics loop can only end with the group, never
    // fail it.
    group.Go([this](const Context& gctx) {
      worker::Run(gctx, {.loop_name = "metric-loop",
                         .back_off = std::make_shared<ConstantBackOff>(std::chrono::seconds(10)),
                         .work_timeout = std::chrono::seconds(1),
                         .work =
                             [this](const Context& wctx) {
                               ReportMetrics(wctx);
                               // Returned on every pass, so the loop waits its ten-second back-off
                               // between reports.
                               return worker::ShouldBackOffError();
                             },
                         .clock = clock});
      return Error();
    });
  }
  // Wait joins every member, so no service is still running when Run returns.
  Error err = group.Wait();
  o11y::End(span, &err);
  return err;
}

void System::Cleanup(const Context& ctx) {
  // Reverse iteration runs the most recently registered clean-up first.
  for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) {
    Error err;
    try {
      err = (*it)(ctx);
    } catch (...) {
      err = Error::New("clean-up crashed: " + o11y::DescribePanic(std::current_exception()));
    }
    if (err) o11y::Log(ctx, "system: cleanup error", {o11y::Field("error", err)});
  }
}

}  // namespace quillbay::system
