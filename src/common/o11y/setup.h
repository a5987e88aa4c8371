// Observability set-up: turns the runner's three settings (level, format, file) into a provider
// attached to a root context, plus its clean-up.
//
// The level does not filter by severity: it picks a sampling policy that keeps or thins events
// by what they are.
//   debug  everything
//   info   everything, but idle worker-loop iterations, "no work"/"no content" warnings and
//          successful admin /ready and /live probes for about one trace in a hundred
//   warn   errors; warnings other than "no work"/"no content" (those: one trace in a hundred);
//          HTTP server and client requests (200 admin probes: one in a hundred); nothing else
//   error  events with an error only
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"
#include "common/o11y/fields.h"
#include "common/o11y/prometheus.h"
#include "common/o11y/sampler.h"
#include "common/o11y/writer.h"

namespace quillbay::o11y {

inline constexpr std::string_view kServiceName = "quillbay-runner";

// The sampling keys of an event for each level ("squelch": practically never kept).
std::string HttpSampleKey(const Fields& fields);  // "admin /ready 200"
std::string InfoSampleKey(const Fields& fields);
std::string WarnSampleKey(const Fields& fields);
std::string ErrorSampleKey(const Fields& fields);

struct SamplingPolicy {
  bool sample = false;  // false: every event is written
  SampleKeyFunc key_func;
  SampleRates rates;
};

// The policy of "debug", "info", "warn" or "error"; an error for any other level.
Result<SamplingPolicy> SamplingForLevel(std::string_view level);

// What Load gives: the root context carrying the provider, and the clean-up to run once at
// exit (closes the log file, then the provider).
struct O11yRuntime {
  Context ctx = Context::Background();
  std::function<void(const Context&)> cleanup;
  // Every metric the provider computes, for the admin server's /metrics. Never null.
  std::shared_ptr<PrometheusRegistry> metrics;
};

// Test seams of Load.
struct LoadOptions {
  SinkPtr stderr_writer;   // null: the process's standard error
  Clock* clock = nullptr;  // time of rotated log file names; null: the real clock
};

// The runner's observability settings.
struct O11ySettings {
  std::string level = "info";    // debug | info | warn | error
  std::string format = "color";  // text | color | json | none
  std::string file = "-";        // a log file path; "-" or empty: none

  bool IsDebug() const { return level == "debug"; }

  // A provider writing in `format` to standard error and, when `file` is set, also to a
  // size-rotated log file (standard error first, so a failing file never costs a line there).
  // Every event carries "service" = "quillbay-runner", "version" and (when not empty) "mode".
  // Fails only for a level outside the four known ones.
  Result<O11yRuntime> Load(std::string_view version, std::string_view mode,
                           const LoadOptions& options = {}) const;
};

}  // namespace quillbay::o11y
