/*
 * Converts Duration values to and from text, and to and from Unix milliseconds. FormatDuration
 * builds its output backwards from the end of a fixed stack buffer: FormatFraction and FormatInt
 * each write digits leftwards from index w and return the new start. ParseDuration consumes one
 * number-and-unit pair at a time. It sums nanoseconds in an unsigned total and checks that total
 * against the int64 maximum after every pair.
 */
#include "common/duration.h"

#include <cstdint>
#include <limits>

namespace quillbay {

namespace {

// Writes v/10^prec with its fraction's trailing zeros removed, into buf ending at w.
// Returns the new start of the text.
int FormatFraction(char* buf, int w, uint64_t& v, int prec) {
  // Digits come least significant first, so print stays false across trailing zeros: 1500 with
  // prec 3 skips 0 and 0, writes 5 and a dot, and leaves v = 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FormatInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(Duration d) {
  char buf[32];
  int w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating n directly would overflow for Duration::min(). -(n+1) fits in int64, and the +1 is
  // added in uint64, giving 9223372036854775808.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    // Below a second: one unit, with a fraction.
    int prec = 0;
    const char* unit;
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string_view unit_text(unit);
    w -= static_cast<int>(unit_text.size());
    unit_text.copy(buf + w, unit_text.size());
    // FormatFraction strips prec digits from u and leaves the count in the chosen unit for
    // FormatInt: 1900000ns with prec 6 gives 1.9ms.
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    // After the fraction, u holds whole seconds. Once hours are present, minutes and seconds are
    // always written, so 5h gives 5h0m0s.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  // s is consumed as parsing advances, so error messages quote this copy of the full input.
  const std::string original(text);
  auto invalid = [&] { return Errorf("time: invalid duration \"{}\"", original); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();

  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    // The number: integer part, optional fraction.
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool any_digit = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (whole > (kMax - (s[i] - '0')) / 10) {
        return Errorf("time: invalid duration \"{}\"", original);
      }
      whole = whole * 10 + (s[i] - '0');
      any_digit = true;
    }
    uint64_t frac = 0;
    double frac_scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        any_digit = true;
        // Digits past what frac can hold are accepted but ignored, which costs precision only.
        if (frac > kMax / 10) continue;  // more precision than can matter
        frac = frac * 10 + (s[i] - '0');
        frac_scale *= 10;
      }
    }
    if (!any_digit) return invalid();
    s.remove_prefix(i);

    // The unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Errorf("time: missing unit in duration \"{}\"", original);
    // The unit runs to the next digit or dot, so 5h5m splits into 5h and 5m.
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t scale;
    if (unit == "ns") {
      scale = 1;
    } else if (unit == "us" || unit == "µs" || unit == "μs") {
      scale = 1000;
    } else if (unit == "ms") {
      scale = 1000000;
    } else if (unit == "s") {
      scale = 1000000000ULL;
    } else if (unit == "m") {
      scale = 60ULL * 1000000000ULL;
    } else if (unit == "h") {
      scale = 3600ULL * 1000000000ULL;
    } else {
      return Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, original);
    }
    if (whole > kMax / scale) return invalid();
    uint64_t v = whole * scale;
    if (frac > 0) {
      // The fraction is scaled in floating point. For 2.25m, frac is 25 and frac_scale is 100, so
      // 25 × 60e9 / 100 = 15e9 is added to 120e9, 135s in all.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(scale) / frac_scale));
      if (v > kMax) return invalid();
    }
    total += v;
    // Both terms are at most the int64 maximum, so their uint64 sum cannot wrap before this check.
    if (total > kMax) return invalid();
  }
  int64_t signed_total = static_cast<int64_t>(total);
  return Duration(neg ? -signed_total : signed_total);
}

int64_t UnixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Time FromUnixMillis(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

}  // namespace quillbay
