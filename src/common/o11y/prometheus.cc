/*
 * Keeps runner metrics in memory and renders them as Prometheus text exposition. The four
 * recorders build a prefixed, sanitised family name and pass it to Record. Record finds or creates
 * a family, then a series keyed by the sorted label text, and caps the total number of series
 * across all families, counting what it drops. Render takes the same mutex to write each family's
 * HELP and TYPE lines, its samples and the drop counter, and then, outside the lock, can append
 * process metrics read from /proc. Every recorder ignores its rate argument.
 */
#include "common/o11y/prometheus.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace quillbay::o11y {

namespace {

// Every registry family starts with this; the process metrics use their standard unprefixed names.
constexpr std::string_view kPrefix = "quillbay_runner_";
constexpr std::string_view kCounter = "counter";
constexpr std::string_view kGauge = "gauge";
constexpr std::string_view kHistogram = "histogram";

// Upper bounds in seconds: from a 1 ms probe answer to a 5-minute pod start.
constexpr std::array<double, 16> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1,      2.5,   5,    10,    30,   60,  300};

// Metric and label names: [a-zA-Z_][a-zA-Z0-9_]*.
void AppendSanitised(std::string& out, std::string_view name) {
  // Any character outside the set becomes "_", so "tasks.claimed-ok" becomes "tasks_claimed_ok"; a
  // leading digit is left as it is here.
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
}

// Escapes backslash, double quote and newline as the text format requires; every other byte is
// copied unchanged.
void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// NaN and infinities need the format's own spellings; finite values use fmt's shortest form, for
// example 0.0025.
void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// `key="value",...` sorted by key, the last value of a repeated key kept.
std::string LabelText(const std::vector<std::string>& tags) {
  // Values are views into tags, which outlive this vector because both stay within the function.
  std::vector<std::pair<std::string, std::string_view>> labels;
  labels.reserve(tags.size());
  for (const std::string& tag : tags) {
    size_t colon = tag.find(':');
    std::string key;
    std::string_view value = tag;
    // A tag without a colon goes under the label "tag", so "urgent" becomes tag="urgent".
    if (colon == std::string::npos) {
      key = "tag";
    } else {
      AppendSanitised(key, std::string_view(tag).substr(0, colon));
      value = std::string_view(tag).substr(colon + 1);
    }
    // Label names cannot be empty or start with a digit: ":v" gives _="v" and "9x:1" gives
    // _9x="1".
    if (key.empty() || (key[0] >= '0' && key[0] <= '9')) key.insert(0, "_");
    // "le" belongs to histogram buckets.
    if (key == "le") key = "tag_le";
    labels.emplace_back(std::move(key), value);
  }
  // A stable sort keeps equal keys in arrival order, so the skip below keeps the last one:
  // "a:1","a:2" gives a="2".
  std::stable_sort(labels.begin(), labels.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i + 1 < labels.size() && labels[i + 1].first == labels[i].first) continue;
    if (!out.empty()) out += ',';
    out += labels[i].first;
    out += "=\"";
    AppendLabelValue(out, labels[i].second);
    out += '"';
  }
  // The same tags in any order give the same text, so they land in one series.
  return out;
}

}  // namespace

struct PrometheusRegistry::Family {
  struct Series {
    std::string labels;                               // `a="b",c="d"`, or empty
    double value = 0;                                 // counter or gauge; the sum of a histogram
    uint64_t count = 0;                               // histogram only
    std::array<uint64_t, kBuckets.size()> buckets{};  // histogram: observations <= bound
  };

  std::string_view kind;
  std::string help;
  // Ordered by label text, so Render writes a family's series sorted by labels.
  std::map<std::string, Series, std::less<>> series;  // by label text
};

// The cap is on series summed over all families, not per family.
PrometheusRegistry::PrometheusRegistry(size_t max_series) : max_series_(max_series) {}
PrometheusRegistry::~PrometheusRegistry() = default;

Error PrometheusRegistry::Count(std::string_view name, int64_t value,
                                const std::vector<std::string>& tags, double) {
  // A counter only goes up.
  if (value < 0) return Errorf("negative count {} for {}", value, name);
  // "tasks.claimed" becomes "quillbay_runner_tasks_claimed_total".
  std::string full(kPrefix);
  AppendSanitised(full, name);
  full += "_total";
  // The raw name goes into the HELP text; add=true makes repeated counts accumulate.
  return Record(kCounter, std::move(full), name, static_cast<double>(value), tags, true);
}

Error PrometheusRegistry::Gauge(std::string_view name, double value,
                                const std::vector<std::string>& tags, double) {
  // "gauge.queue_depth" becomes "quillbay_runner_queue_depth", and the help text also uses the
  // stripped name.
  if (name.starts_with("gauge.")) name.remove_prefix(6);
  std::string full(kPrefix);
  AppendSanitised(full, name);
  return Record(kGauge, std::move(full), name, value, tags, false);
}

Error PrometheusRegistry::Histogram(std::string_view name, double value,
                                    const std::vector<std::string>& tags, double) {
  std::string full(kPrefix);
  AppendSanitised(full, name);
  // Values are kept unscaled, while the buckets are in seconds.
  return Record(kHistogram, std::move(full), name, value, tags, true);
}

Error PrometheusRegistry::TimeInMilliseconds(std::string_view name, double value,
                                             const std::vector<std::string>& tags, double) {
  std::string full(kPrefix);
  AppendSanitised(full, name);
  // "claim" becomes "quillbay_runner_claim_duration_seconds", and "loop_duration" becomes
  // "quillbay_runner_loop_duration_seconds".
  full += full.ends_with("duration") ? "_seconds" : "_duration_seconds";
  // Milliseconds become seconds to match the bucket bounds: 1500 becomes 1.5.
  return Record(kHistogram, std::move(full), name, value / 1000.0, tags, true);
}

Error PrometheusRegistry::Record(std::string_view kind, std::string name, std::string_view source,
                                 double value, const std::vector<std::string>& tags, bool add) {
  // Label text is built before locking, to keep the critical section short.
  std::string labels = LabelText(tags);
  MutexLock lock(mu_);
  auto fit = families_.find(name);
  if (fit == families_.end()) {
    // A family is created only when a series could still be added, so a dropped observation leaves
    // no empty family that Render would print.
    if (series_ >= max_series_) {
      ++dropped_;
      return Errorf("metric {} dropped: {} series already", name, max_series_);
    }
    auto family = std::make_unique<Family>();
    family->kind = kind;
    // The help text is chosen once, when the family is first seen; histograms tell timers from
    // other distributions by the "_seconds" suffix.
    if (kind == kCounter) {
      family->help = fmt::format("Count of \"{}\" events.", source);
    } else if (kind == kGauge) {
      family->help = fmt::format("Last reported value of \"{}\".", source);
    } else if (name.ends_with("_seconds")) {
      family->help = fmt::format("Time taken by \"{}\" in seconds.", source);
    } else {
      family->help = fmt::format("Distribution of \"{}\".", source);
    }
    fit = families_.emplace(std::move(name), std::move(family)).first;
  } else if (fit->second->kind != kind) {
    return Errorf("metric {} is a {}, not a {}", fit->first, fit->second->kind, kind);
  }
  Family& family = *fit->second;
  auto sit = family.series.find(labels);
  if (sit == family.series.end()) {
    // Checked again because an existing family can still gain a new label set.
    if (series_ >= max_series_) {
      ++dropped_;
      return Errorf("metric {} dropped: {} series already", fit->first, max_series_);
    }
    ++series_;
    sit = family.series.emplace(labels, Family::Series{}).first;
    // The key took a copy of labels, so the text can now be moved into the series.
    sit->second.labels = std::move(labels);
  }
  Family::Series& s = sit->second;
  // A histogram adds to its sum and count and bumps every bucket whose bound is at least the
  // value: 0.03 bumps the 11 buckets from 0.05 up, and a value over 300 appears only in count.
  if (kind == kHistogram) {
    s.value += value;
    ++s.count;
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      if (value <= kBuckets[i]) ++s.buckets[i];
    }
  } else if (add) {
    s.value += value;
  } else {
    s.value = value;
  }
  return Error();
}

namespace {

// Braces appear only when there are labels; extra (a bucket bound) follows them, giving for
// example name_bucket{a="b",le="0.5"} 3.
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  std::string_view labels, std::string_view extra, double value) {
  out += name;
  out += suffix;
  if (!labels.empty() || !extra.empty()) {
    out += '{';
    out += labels;
    if (!labels.empty() && !extra.empty()) out += ',';
    out += extra;
    out += '}';
  }
  out += ' ';
  AppendNumber(out, value);
  out += '\n';
}

void AppendHeader(std::string& out, std::string_view name, std::string_view kind,
                  std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, kind);
}

// The bucket bounds as label text, made once.
const std::array<std::string, kBuckets.size()>& BucketLabels() {
  // Built on first use by a static local, which C++ initialises once even under concurrent calls.
  static const auto labels = [] {
    std::array<std::string, kBuckets.size()> l;
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      l[i] = "le=\"";
      AppendNumber(l[i], kBuckets[i]);
      l[i] += '"';
    }
    return l;
  }();
  return labels;
}

}  // namespace

void PrometheusRegistry::Render(std::string& out, bool process_metrics) const {
  const auto& bounds = BucketLabels();
  {
    // The lock covers the registry only; process metrics read /proc and touch no registry state.
    MutexLock lock(mu_);
    for (const auto& [name, family] : families_) {
      AppendHeader(out, name, family->kind, family->help);
      for (const auto& [key, s] : family->series) {
        if (family->kind != kHistogram) {
          AppendSample(out, name, "", s.labels, "", s.value);
          continue;
        }
        for (size_t i = 0; i < kBuckets.size(); ++i) {
          AppendSample(out, name, "_bucket", s.labels, bounds[i],
                       static_cast<double>(s.buckets[i]));
        }
        // Every observation is at most +Inf, so this bucket equals count.
        AppendSample(out, name, "_bucket", s.labels, "le=\"+Inf\"", static_cast<double>(s.count));
        AppendSample(out, name, "_sum", s.labels, "", s.value);
        AppendSample(out, name, "_count", s.labels, "", static_cast<double>(s.count));
      }
    }
    std::string dropped(kPrefix);
    dropped += "metrics_dropped_total";
    // Written even when nothing was dropped, so the series always exists.
    AppendHeader(out, dropped, kCounter,
                 "Observations dropped because the series limit was reached.");
    AppendSample(out, dropped, "", "", "", static_cast<double>(dropped_));
  }
  if (process_metrics) AppendProcessMetrics(out);
}

// ---- process metrics ------------------------------------------------------------------------

Result<ProcStat> ParseProcStat(std::string_view text) {
  // "pid (comm) state ppid ...": the name ends at the last ")".
  size_t paren = text.rfind(')');
  // The command name may contain spaces or ")", so the split happens at the last ")".
  if (paren == std::string_view::npos) return Error::New("malformed stat: no command name");
  std::istringstream in{std::string(text.substr(paren + 1))};
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(std::move(f));
  // fields[0] is the state (field 3 of proc(5)); field n is fields[n - 3].
  constexpr size_t kUtime = 14 - 3, kStime = 15 - 3, kStart = 22 - 3, kVsize = 23 - 3,
                   kRss = 24 - 3;
  // Needs at least 22 fields after the name so that the rss index, 21, exists.
  if (fields.size() <= kRss) {
    return Errorf("malformed stat: {} fields after the command name", fields.size());
  }
  // strtoull gives 0 for a field that is not a number.
  auto num = [&](size_t i) { return std::strtoull(fields[i].c_str(), nullptr, 10); };
  ProcStat st;
  st.utime_ticks = num(kUtime);
  st.stime_ticks = num(kStime);
  st.start_ticks = num(kStart);
  st.vsize_bytes = num(kVsize);
  // Resident size in pages; AppendProcessMetrics scales it by the page size.
  st.rss_pages = num(kRss);
  return st;
}

namespace {

// An unreadable file gives an empty string, which the callers treat as malformed or unknown.
std::string ReadSmallFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Seconds since the epoch at boot, from /proc/stat's "btime"; 0 when unknown.
uint64_t BootTime() {
  std::istringstream in(ReadSmallFile("/proc/stat"));
  for (std::string line; std::getline(in, line);) {
    // Skips the 6 characters of "btime " to reach the number.
    if (line.starts_with("btime ")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

void AppendProcess(std::string& out, std::string_view name, std::string_view kind,
                   std::string_view help, double value) {
  AppendHeader(out, name, kind, help);
  AppendSample(out, name, "", "", "", value);
}

}  // namespace

void AppendProcessMetrics(std::string& out) {
  // Computed on the first call only; clock rate, page size and boot time do not change while the
  // process runs.
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  static const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  static const uint64_t boot = BootTime();
  // ticks > 0 guards the divisions, since sysconf returns -1 when it fails.
  if (auto st = ParseProcStat(ReadSmallFile("/proc/self/stat")); st.ok() && ticks > 0) {
    AppendProcess(out, "process_cpu_seconds_total", kCounter,
                  "Total user and system CPU time spent in seconds.",
                  static_cast<double>(st->utime_ticks + st->stime_ticks) / ticks);
    AppendProcess(out, "process_resident_memory_bytes", kGauge, "Resident memory size in bytes.",
                  static_cast<double>(st->rss_pages) * page);
    AppendProcess(out, "process_virtual_memory_bytes", kGauge, "Virtual memory size in bytes.",
                  static_cast<double>(st->vsize_bytes));
    if (boot > 0) {
      AppendProcess(out, "process_start_time_seconds", kGauge,
                    "Start time of the process since unix epoch in seconds.",
                    static_cast<double>(boot) + static_cast<double>(st->start_ticks) / ticks);
    }
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    int n = 0;
    while (dirent* e = readdir(dir)) {
      // Skips "." and "..", leaving one entry per descriptor.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
    // The directory stream itself held one.
    AppendProcess(out, "process_open_fds", kGauge, "Number of open file descriptors.", n - 1);
  }
  rlimit lim{};
  // An unlimited descriptor limit has no number to report, so the metric is left out.
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    AppendProcess(out, "process_max_fds", kGauge, "Maximum number of open file descriptors.",
                  static_cast<double>(lim.rlim_cur));
  }
}

}  // namespace quillbay::o11y
