// The event provider: the real Provider behind the facade of o11y.h.
//
// Spans and traces are our own small tracing layer. Ending a span builds one event from the
// process-wide fields, the span's fields and the trace-level fields, computes the metrics that
// the span defines, samples it (when configured) and writes it synchronously on the ending
// thread, as a text line, a coloured text line or a JSON line. Events never leave the process.
//
// Every event carries, besides its own fields:
//   name, duration_ms, trace.trace_id, trace.span_id, trace.parent_id (when there is a parent),
//   meta.span_type (root | subroot | async | mid | leaf), meta.local_hostname,
//   meta.tracer (the tracing layer's version), service_name and service.name (the configured
//   service name).
// Application fields are stored under "app." + key; keys never contain "-" (a key with "-"
// stops the process: it is a programming error).
#pragma once

#include <memory>
#include <string>

#include "common/clock.h"
#include "common/o11y/o11y.h"
#include "common/o11y/sampler.h"
#include "common/o11y/senders.h"
#include "common/o11y/writer.h"

namespace quillbay::o11y {

// The key and value of the version marker of the tracing layer that made an event.
inline constexpr std::string_view kTracerVersionKey = "meta.tracer";
inline constexpr std::string_view kTracerVersion = "qbtrace/1";

struct Config {
  // "json", "none" (nothing is written), "text", "colour" or "color"; anything else is "json".
  std::string format = "json";
  // Sample events: sample_key_func gives an event's key, sample_rates the key's rate (rate 1 for
  // keys not listed), and the trace id decides (see ShouldSample).
  bool sample_traces = false;
  SampleKeyFunc sample_key_func;
  SampleRates sample_rates;
  // Where lines go; standard error when null.
  SinkPtr writer;
  // Receives the metrics computed from events; a discarding client when null.
  std::shared_ptr<ClosableMetricsProvider> metrics;
  // Put on every event as "service_name" and "service.name" (trimmed; left out when empty).
  std::string service_name;
  // Span start times and durations, for tests. Null: the system clock for start times and a
  // monotonic clock for durations.
  Clock* clock = nullptr;
};

// The sender of a format, writing to w (see Config::format). "none" gives a MultiSender with no
// senders.
std::unique_ptr<MultiSender> NewSender(std::string_view format, SinkPtr w);

// A provider with the given configuration; its senders are started. Thread-safe.
ProviderPtr NewProvider(Config config);

}  // namespace quillbay::o11y
