// A metrics client that keeps what the runner records in memory and renders it in the
// Prometheus text exposition format (version 0.0.4) for a scraper.
//
// The facade's metrics become Prometheus families, every name prefixed with "quillbay_runner_"
// and made of [a-zA-Z0-9_] only ("." and "-" turn into "_"):
//   Count  "claim"               -> counter   quillbay_runner_claim_total
//   Gauge  "gauge.admin.x"       -> gauge     quillbay_runner_admin_x (the "gauge." is dropped)
//   TimeInMilliseconds "handler" -> histogram quillbay_runner_handler_duration_seconds
//                                   (a name already ending in "duration" gets "_seconds" only)
//   Histogram "size"             -> histogram quillbay_runner_size
// Tags "key:value" become labels key="value" (a tag without ":" is the label tag="<text>"),
// sorted by key; a later tag with the same key wins. The rate is not used: every call counts.
// A name already taken by another kind of family keeps its first kind; the later call fails.
//
// Render adds the process's own metrics (process_cpu_seconds_total, resident and virtual
// memory, open and maximum descriptors, start time) read from /proc.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/mutex.h"
#include "common/o11y/o11y.h"

namespace quillbay::o11y {

// The media type of Render's output.
inline constexpr std::string_view kPrometheusContentType =
    "text/plain; version=0.0.4; charset=utf-8";

class PrometheusRegistry final : public ClosableMetricsProvider {
 public:
  // At most max_series series over all families; calls that would add more are dropped and
  // counted in quillbay_runner_metrics_dropped_total, so a tag with unbounded values cannot
  // grow the process without limit.
  explicit PrometheusRegistry(size_t max_series = 10000);
  ~PrometheusRegistry() override;

  // Each records one observation; an error only for a name of another kind or the series cap.
  // Thread-safe.
  Error Count(std::string_view name, int64_t value, const std::vector<std::string>& tags,
              double rate) override;
  Error Gauge(std::string_view name, double value, const std::vector<std::string>& tags,
              double rate) override;
  Error Histogram(std::string_view name, double value, const std::vector<std::string>& tags,
                  double rate) override;
  Error TimeInMilliseconds(std::string_view name, double value,
                           const std::vector<std::string>& tags, double rate) override;
  Error Close() override { return Error(); }

  // Appends every family (sorted by name), then, with process_metrics, the process's own.
  // Thread-safe; holds the registry's lock only while copying numbers into out.
  void Render(std::string& out, bool process_metrics = true) const;

 private:
  struct Family;
  // Adds value to (add) or sets the series of name with tags; source is the recorded name, for
  // the help text.
  Error Record(std::string_view kind, std::string name, std::string_view source, double value,
               const std::vector<std::string>& tags, bool add);

  const size_t max_series_;
  mutable Mutex mu_;
  std::map<std::string, std::unique_ptr<Family>, std::less<>> families_ GUARDED_BY(mu_);
  size_t series_ GUARDED_BY(mu_) = 0;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
};

// The figures of /proc/<pid>/stat that the process metrics use.
struct ProcStat {
  uint64_t utime_ticks = 0;
  uint64_t stime_ticks = 0;
  uint64_t start_ticks = 0;  // since boot
  uint64_t vsize_bytes = 0;
  uint64_t rss_pages = 0;
};

// Parses the text of /proc/<pid>/stat; the command name may hold spaces and parentheses.
// Error: "malformed stat: ..." when fields are missing.
Result<ProcStat> ParseProcStat(std::string_view text);

// Appends the process metrics of this process in the exposition format; a figure that cannot
// be read is left out.
void AppendProcessMetrics(std::string& out);

}  // namespace quillbay::o11y
