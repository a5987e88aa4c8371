// Durations and their text forms.
//
// FormatDuration prints hours, minutes and seconds ("5h0m0s", "1m30s", "1.5s", "0s"), and below
// a second ms, µs or ns ("250ms", "1µs", "15ns"). ParseDuration reads the same notation: a
// sequence of decimal numbers, each with an optional fraction and a unit ("ns", "us", "µs",
// "ms", "s", "m", "h"), optionally signed, such as "5h", "30m", "5h5m" or "1.5s"; "0" alone is
// zero.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace quillbay {

using Duration = std::chrono::nanoseconds;
// Wall-clock time, as read from a Clock: for timestamps only. It can step (NTP, a VM resume, an
// operator), so elapsed time is measured on MonoTime.
using Time = std::chrono::system_clock::time_point;
// A monotonic reading of a Clock: moves only forward, at the pace of real time, and ignores
// steps of the wall clock. Meaningful only against readings of the same clock.
using MonoTime = std::chrono::steady_clock::time_point;

std::string FormatDuration(Duration d);
Result<Duration> ParseDuration(std::string_view text);

// Milliseconds since the Unix epoch, the form of times on the wire.
int64_t UnixMillis(Time t);
Time FromUnixMillis(int64_t ms);

}  // namespace quillbay

template <>
struct fmt::formatter<quillbay::Duration> : fmt::formatter<std::string_view> {
  auto format(quillbay::Duration d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillbay::FormatDuration(d), ctx);
  }
};
