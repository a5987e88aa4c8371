// The observability facade: the one door through which the runner logs, traces and counts.
//
// Code never holds a logger. It passes a Context and calls these functions, which find the
// Provider carried by the context (or a no-op provider when there is none):
//
//   auto [ctx2, span] = o11y::StartSpan(ctx, "claim: default");
//   Error err;
//   ... span->AddField("task_id", id); err = DoWork(ctx2); ...
//   o11y::End(span, &err);   // "result" = success | error | canceled
//
// A log line is an event that starts and ends at once (o11y::Log). Errors marked as warnings
// (NewWarning, or types that answer true to WarningMarker) never mark a span as failed.
// Field keys use "_" and "." as separators and never "-".
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/secret.h"

namespace quillbay::o11y {

// A field value. Errors are stored as their message, secrets as "REDACTED"; an empty Error or a
// default-constructed Value is absent.
class Value {
 public:
  using Variant =
      std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Duration>;

  Value() = default;
  Value(bool v) : v_(v) {}                                       // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}                  // NOLINT
  Value(long v) : v_(static_cast<int64_t>(v)) {}                 // NOLINT
  Value(long long v) : v_(static_cast<int64_t>(v)) {}            // NOLINT
  Value(unsigned v) : v_(static_cast<int64_t>(v)) {}             // NOLINT
  Value(unsigned long v) : v_(static_cast<uint64_t>(v)) {}       // NOLINT
  Value(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Value(double v) : v_(v) {}                                     // NOLINT
  Value(float v) : v_(static_cast<double>(v)) {}                 // NOLINT
  Value(const char* v) : v_(std::string(v)) {}                   // NOLINT
  Value(std::string v) : v_(std::move(v)) {}                     // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}              // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(const Error& e);           // NOLINT: its message; absent when empty
  Value(const secret::String& s);  // NOLINT: "REDACTED"

  bool absent() const { return std::holds_alternative<std::monostate>(v_); }
  const Variant& get() const { return v_; }
  // The default text form ("%v"): texts as they are, numbers in their shortest form,
  // durations as 1m30s, booleans as true/false, absent as <nil>.
  std::string ToString() const;
  // Appends ToString() to out without a temporary string.
  void AppendTo(std::string& out) const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Variant v_;
};

struct Pair {
  std::string key;
  Value value;
};
inline Pair Field(std::string key, Value value) { return Pair{std::move(key), std::move(value)}; }

struct Tag {
  std::string name;
  Value value;
};

inline constexpr std::string_view kMetricCount = "count";
inline constexpr std::string_view kMetricGauge = "gauge";
inline constexpr std::string_view kMetricTimer = "timer";

// A metric evaluated from a span's fields when the span is sent.
struct Metric {
  std::string type;                     // "count", "gauge" or "timer"
  std::string name;                     // metric name
  std::string field;                    // span field with the value; empty count: one
  std::optional<Tag> fixed_tag;         // extra tag of counts
  std::vector<std::string> tag_fields;  // span fields whose values become tags
};

struct PropagationContext {
  std::string parent;                          // a serialized trace context
  std::map<std::string, std::string> headers;  // header name -> value
  bool empty() const { return parent.empty() && headers.empty(); }
};

using Baggage = std::map<std::string, std::string>;
// Header name/value pairs in arrival order (names in any case).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

class Span {
 public:
  virtual ~Span() = default;
  // Application field, stored under "app." + key. An error value is stored as its message.
  virtual void AddField(std::string_view key, Value value) = 0;
  // Field stored under key exactly ("result", "error", "meta.type", ...).
  virtual void AddRawField(std::string_view key, Value value) = 0;
  // Finishes the span and hands it to the provider. A second End does nothing.
  virtual void End() = 0;
  // Attaches a metric definition evaluated when the span is sent.
  virtual void RecordMetric(Metric metric) = 0;
};
using SpanPtr = std::shared_ptr<Span>;

// Metrics client. Every caller ignores the returned errors; tags are "key:value" texts.
class MetricsProvider {
 public:
  virtual ~MetricsProvider() = default;
  virtual Error Count(std::string_view name, int64_t value, const std::vector<std::string>& tags,
                      double rate) = 0;
  virtual Error Gauge(std::string_view name, double value, const std::vector<std::string>& tags,
                      double rate) = 0;
  virtual Error Histogram(std::string_view name, double value, const std::vector<std::string>& tags,
                          double rate) = 0;
  virtual Error TimeInMilliseconds(std::string_view name, double value,
                                   const std::vector<std::string>& tags, double rate) = 0;
};

class ClosableMetricsProvider : public MetricsProvider {
 public:
  virtual Error Close() = 0;
};

// Trace propagation.
class Helpers {
 public:
  virtual ~Helpers() = default;
  // Describes the context's current span; empty when there is none.
  virtual PropagationContext ExtractPropagation(const Context& ctx) const = 0;
  // A new trace continuing the remote one described, and its root span.
  virtual std::pair<Context, SpanPtr> InjectPropagation(const Context& ctx,
                                                        const PropagationContext& prop) const = 0;
  // Trace id and parent id of the context's trace; both empty when there is none.
  virtual std::pair<std::string, std::string> TraceIDs(const Context& ctx) const = 0;
};

// Safe for concurrent use.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual void AddField(const Context& ctx, std::string_view key, Value value) = 0;
  virtual void AddFieldToTrace(const Context& ctx, std::string_view key, Value value) = 0;
  virtual void AddGlobalField(std::string_view key, Value value) = 0;
  virtual void Close(const Context& ctx) = 0;
  // The context's current span, or nullptr (the no-op provider never returns nullptr).
  virtual SpanPtr GetSpan(const Context& ctx) = 0;
  virtual const o11y::Helpers& Helpers() = 0;
  virtual void Log(const Context& ctx, std::string_view message,
                   const std::vector<Pair>& pairs) = 0;
  virtual o11y::MetricsProvider& MetricsProvider() = 0;
  virtual std::pair<Context, SpanPtr> StartSpan(const Context& ctx, std::string_view name) = 0;
};
using ProviderPtr = std::shared_ptr<Provider>;

// The context's provider, or the process-wide no-op provider. Never null.
Provider& FromContext(const Context& ctx);
// A child context carrying provider.
Context WithProvider(const Context& ctx, ProviderPtr provider);
// The provider the context carries, or nullptr: for attaching it to a context built from
// scratch (WithProvider accepts nullptr and then carries none).
ProviderPtr GetProvider(const Context& ctx);
// The no-op provider, for comparisons and explicit use.
Provider& NoopProvider();

std::pair<Context, SpanPtr> StartSpan(const Context& ctx, std::string_view name);
// Records the result of *err (success when err is null) and ends the span.
void End(const SpanPtr& span, const Error* err);
// The result fields: warning -> "warning" + success; cancelled -> canceled + "warning";
// other error -> "error"; none -> success.
void AddResultToSpan(Span& span, const Error& err);
void AddField(const Context& ctx, std::string_view key, Value value);
void AddFieldToTrace(const Context& ctx, std::string_view key, Value value);
void Log(const Context& ctx, std::string_view message, const std::vector<Pair>& pairs = {});
// One event named name, with the pairs and the result of err.
void LogError(const Context& ctx, std::string_view name, const Error& err,
              const std::vector<Pair>& pairs = {});

// The one process-wide error value that marks warnings; its message is empty.
const Error& WarningMarker();
// A new warning with the given message.
Error NewWarning(std::string message);
// True when err is, or wraps at any depth, WarningMarker() (or a node answers true to it).
bool IsWarning(const Error& err);
// True only when err itself is WarningMarker().
bool IsWarningNoUnwrap(const Error& err);

Metric Incr(std::string name, std::vector<std::string> tag_fields = {});
Metric Timing(std::string name, std::vector<std::string> tag_fields = {});

// The text form of a caught exception: the text itself for a thrown string, otherwise the
// exception's type and, for std::exception, its what().
std::string DescribePanic(const std::exception_ptr& panic);
// Records a crash on span ("panic", "has_panicked" = "true", "stack", a "panics" count tagged
// with the span's name) and returns the error "panic handled: <value>".
Error HandlePanic(const Context& ctx, Span& span, const std::exception_ptr& panic);

// Runs fn (returning Error) and turns an exception escaping it into HandlePanic's error.
template <typename Fn>
Error Recover(const Context& ctx, Span& span, Fn&& fn) {
  try {
    return fn();
  } catch (...) {
    return HandlePanic(ctx, span, std::current_exception());
  }
}

// Copies the baggage onto the context's trace (keys with "-" turned into "_") and returns a
// child context carrying it.
Context WithBaggage(const Context& ctx, const Baggage& baggage);
// The baggage carried by the context, or nullptr.
const Baggage* BaggageFromContext(const Context& ctx);
// Parses "a=1,b=x%20y": "," separates pairs as "&" would; the first value of a key wins.
Result<Baggage> DeserializeBaggage(std::string_view text);
// The baggage of an incoming request's "otcorrelations" header; malformed text is logged as
// "malformed baggage" and gives empty baggage. Never fails.
Baggage GetBaggage(const Context& ctx, std::string_view otcorrelations_header);
// The request headers as a propagation context (canonical names, first value of each).
PropagationContext PropagationContextFromHeader(const HeaderList& headers);
// "x-honeycomb-trace" -> "X-Honeycomb-Trace".
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace quillbay::o11y
