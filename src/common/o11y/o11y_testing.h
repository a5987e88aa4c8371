// Helpers shared by the tests of the event provider, its senders and its set-up.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/o11y/o11y.h"
#include "common/o11y/testing.h"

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

using MetricsRecorder = o11y::testing::RecordingMetrics;

}  // namespace quillbay::o11y::eventtest
