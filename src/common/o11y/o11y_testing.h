// Helpers shared by the tests of the event provider, its senders and its set-up.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/o11y/o11y.h"

namespace quillbay::o11y::eventtest {

// Lines show local time: every test binary runs at UTC+2 (a POSIX zone, no tz database).
[[maybe_unused]] inline const bool kZonePinned = [] {
  setenv("TZ", "QBT-2", 1);
  tzset();
  return true;
}();

// 2024-05-01T10:20:30Z, 12:20:30 in the tests' zone.
inline Time TestStart() { return FromUnixMillis(1714558830000); }

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Records every call; thread-safe.
class MetricsRecorder final : public ClosableMetricsProvider {
 public:
  struct Call {
    std::string kind;
    std::string name;
    double value;
    std::vector<std::string> tags;
    bool operator==(const Call&) const = default;
  };

  Error Count(std::string_view name, int64_t v, const std::vector<std::string>& tags,
              double) override {
    return Record("count", name, static_cast<double>(v), tags);
  }
  Error Gauge(std::string_view name, double v, const std::vector<std::string>& tags,
              double) override {
    return Record("gauge", name, v, tags);
  }
  Error Histogram(std::string_view name, double v, const std::vector<std::string>& tags,
                  double) override {
    return Record("histogram", name, v, tags);
  }
  Error TimeInMilliseconds(std::string_view name, double v, const std::vector<std::string>& tags,
                           double) override {
    return Record("timer", name, v, tags);
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    return Error();
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls named name.
  std::vector<Call> calls(std::string_view name) {
    std::vector<Call> out;
    for (auto& c : calls()) {
      if (c.name == name) out.push_back(c);
    }
    return out;
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  Error Record(std::string kind, std::string_view name, double v,
               const std::vector<std::string>& tags) {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{std::move(kind), std::string(name), v, tags});
    return Error();
  }

  std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
  bool closed_ = false;      // guarded by mu_
};

}  // namespace quillbay::o11y::eventtest
