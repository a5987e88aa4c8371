// A provider for tests: records every ended span with its fields and metrics. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/o11y/o11y.h"

namespace quillbay::o11y::testing {

struct RecordedSpan {
  std::string name;
  std::map<std::string, Value> fields;  // application fields under "app." + key
  std::vector<Metric> metrics;
  // The "trace-<root span id>" name of the span's trace.
  std::string trace_id;
  // Id of the span that was current when this one started; empty for a root.
  std::string parent_id;

  bool Has(const std::string& key) const { return fields.count(key) > 0; }
  // The field's text form, or "<absent>".
  std::string Text(const std::string& key) const;
};

// Records every metrics call; thread-safe.
class RecordingMetrics final : public ClosableMetricsProvider {
 public:
  // One recorded metrics call; defaulted equality compares all four members, so tests can match
  // calls exactly.
  struct Call {
    std::string kind;  // "count", "gauge", "histogram" or "timer"
    std::string name;
    double value = 0;
    std::vector<std::string> tags;
    bool operator==(const Call&) const = default;
  };

  Error Count(std::string_view name, int64_t value, const std::vector<std::string>& tags,
              double) override {
    return Add("count", name, static_cast<double>(value), tags);
  }
  Error Gauge(std::string_view name, double value, const std::vector<std::string>& tags,
              double) override {
    return Add("gauge", name, value, tags);
  }
  Error Histogram(std::string_view name, double value, const std::vector<std::string>& tags,
                  double) override {
    return Add("histogram", name, value, tags);
  }
  Error TimeInMilliseconds(std::string_view name, double value,
                           const std::vector<std::string>& tags, double) override {
    return Add("timer", name, value, tags);
  }
  // Only sets the flag; calls made after Close are still recorded.
  Error Close() override {
    MutexLock lock(mu_);
    closed_ = true;
    return Error();
  }

  std::vector<Call> calls() const {
    MutexLock lock(mu_);
    return calls_;
  }
  // The calls named name.
  std::vector<Call> calls(std::string_view name) const {
    std::vector<Call> out;
    for (auto& c : calls()) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  Error Add(const char* kind, std::string_view name, double value,
            const std::vector<std::string>& tags) {
    MutexLock lock(mu_);
    calls_.push_back({kind, std::string(name), value, tags});
    return Error();
  }
  // Mutable so the const accessors can lock it.
  mutable Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Must be owned by a shared_ptr, because the spans it starts reach it only through weak_from_this.
class RecordingProvider final : public Provider,
                                public std::enable_shared_from_this<RecordingProvider> {
 public:
  // Ended spans, oldest first.
  std::vector<RecordedSpan> Spans() const;
  std::vector<RecordedSpan> SpansNamed(const std::string& name) const;
  // Waits (real time) until at least n spans named name have ended.
  bool AwaitSpans(const std::string& name, size_t n,
                  Duration timeout = std::chrono::seconds(10)) const;
  std::map<std::string, Value> GlobalFields() const;

  void AddField(const Context& ctx, std::string_view key, Value value) override;
  void AddFieldToTrace(const Context& ctx, std::string_view key, Value value) override;
  void AddGlobalField(std::string_view key, Value value) override;
  void Close(const Context&) override {}
  SpanPtr GetSpan(const Context& ctx) override;
  const o11y::Helpers& Helpers() override { return NoopProvider().Helpers(); }
  void Log(const Context& ctx, std::string_view message, const std::vector<Pair>& pairs) override;
  o11y::MetricsProvider& MetricsProvider() override { return metrics; }
  // Public so tests can read the recorded calls; MetricsProvider returns this same object.
  RecordingMetrics metrics;
  std::pair<Context, SpanPtr> StartSpan(const Context& ctx, std::string_view name) override;

 private:
  class Span;
  struct Trace {
    std::string id;
    std::map<std::string, Value> fields;  // guarded by the provider's mu_
  };
  void Record(RecordedSpan span);

  mutable Mutex mu_;
  // Signalled by Record after each span is appended; AwaitSpans waits on it.
  mutable CondVar ended_;
  std::vector<RecordedSpan> spans_ GUARDED_BY(mu_);
  std::map<std::string, Value> globals_ GUARDED_BY(mu_);
  // Starts at 1, so the first span id is "1".
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
};

}  // namespace quillbay::o11y::testing
