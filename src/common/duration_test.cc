/*
 * Table tests for FormatDuration and ParseDuration. They cover extreme values, a round trip from
 * format back to parse, the exact text of each parse error, and Unix millisecond conversion.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

namespace quillbay {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, Format) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {0s, "0s"},
      {5h, "5h0m0s"},
      {90s, "1m30s"},
      {1500ms, "1.5s"},
      {250ms, "250ms"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {15ns, "15ns"},
      {1ms + 900us, "1.9ms"},
      {5h + 5min, "5h5m0s"},
      {-90s, "-1m30s"},
      {3h + 1ns, "3h0m0.000000001s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
      {Duration::max(), "2562047h47m16.854775807s"},
  };
  // The table includes Duration::min() and max(). min prints one nanosecond more than max, which
  // checks the unsigned magnitude used for negatives.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text) << c.text;
  EXPECT_EQ(fmt::format("{}", Duration(10s)), "10s");
}

TEST(DurationTest, ParseAcceptsTheNotation) {
  struct Case {
    const char* text;
    Duration d;
  } cases[] = {
      {"5h", 5h},    {"30m", 30min}, {"5h5m", 5h + 5min}, {"1.5s", 1500ms}, {"250ms", 250ms},
      {"1µs", 1us},  {"1us", 1us},   {"15ns", 15ns},      {"0", 0s},        {"-1m30s", -90s},
      {"+10s", 10s}, {".5s", 500ms}, {"1h0m0s", 1h},      {"2.25m", 135s},  {"0s", 0s},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.d) << c.text;
    // Printing and reading back gives the same value.
    EXPECT_EQ(*ParseDuration(FormatDuration(c.d)), c.d) << c.text;
  }
}

TEST(DurationTest, ParseRejectsWithAClearMessage) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5d", "time: unknown unit \"d\" in duration \"5d\""},
      {"abc", "time: invalid duration \"abc\""},
      {".s", "time: invalid duration \".s\""},
      {"-", "time: invalid duration \"-\""},
      {"9999999999999h", "time: invalid duration \"9999999999999h\""},
  };
  // The cases cover each error path: nothing left after the sign, a number with no unit, an
  // unknown unit, text that starts with neither digit nor dot, a dot with no digits, and hours
  // beyond the int64 nanosecond range.
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(DurationTest, UnixMillis) {
  // A whole number of milliseconds, so the round trip loses nothing to truncation.
  Time t = FromUnixMillis(1714558830123);
  EXPECT_EQ(UnixMillis(t), 1714558830123);
}

}  // namespace
}  // namespace quillbay
