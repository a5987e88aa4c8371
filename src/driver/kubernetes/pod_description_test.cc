#include "driver/kubernetes/pod_description.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "driver/kubernetes/describer.h"
#include "driver/kubernetes/tabwriter.h"

namespace quillbay::driver::kubernetes {
namespace {

using nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Ages depend on when the text was made.
std::string WithoutAges(const std::string& text) {
  static const std::regex kLasts(R"(\(lasts [^)]*\))");
  return std::regex_replace(text, kLasts, "(lasts AGE)");
}

// Pods as the test cluster returned them, with the real kubectl's text of each
// (scripts/describe-fixtures made them).
TEST(DescribePodTest, MatchesKubectl) {
  const std::string dir = QB_DESCRIBE_TESTDATA;
  const json spec = json::parse(ReadFile(dir + "/pods.json"));
  ASSERT_GE(spec["pods"].size(), 5u);
  for (const json& p : spec["pods"]) {
    const std::string name = p["name"];
    SCOPED_TRACE(name);
    const std::string want = ReadFile(dir + "/" + name + ".txt");
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(WithoutAges(DescribePod(json::parse(ReadFile(dir + "/" + name + ".json")))),
              WithoutAges(want));
  }
}

TEST(TabWriterTest, AlignsColumnsWithinBlocks) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a:\tx\nlonger:\ty\n", "a:       x\nlonger:  y\n"},
      // A line without tabs ends the block: the columns after it start afresh.
      {"a:\tx\nbreak\nlonger:\ty\n", "a:  x\nbreak\nlonger:  y\n"},
      // A line with fewer cells ends the block of the columns it lacks.
      {"a\tb\tc\naa\tb\nx\ty\tz\n", "a   b  c\naa  b\nx   y  z\n"},
      {"a\tbb\tc\naa\tb\tc\n", "a   bb  c\naa  b   c\n"},
      // Empty cells are padded; widths count code points, not bytes.
      {"k:\t\n\xC3\xA9\xC3\xA9\xC3\xA9:\tv\n", "k:    \n\xC3\xA9\xC3\xA9\xC3\xA9:  v\n"},
      // What is left without a line break comes out at Flush.
      {"a\tb\nc\td", "a  b\nc  d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    TabWriter w;
    w.Write(c.in);
    EXPECT_EQ(w.Flush(), c.out);
  }
}

TEST(HumanDurationTest, Ranges) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const std::vector<std::pair<Duration, std::string>> cases = {
      {seconds(-5), "<invalid>"},
      {seconds(-1), "0s"},
      {seconds(0), "0s"},
      {seconds(119), "119s"},
      {seconds(125), "2m5s"},
      {minutes(3), "3m"},
      {minutes(42), "42m"},
      {hours(3) + minutes(5), "3h5m"},
      {hours(5), "5h"},
      {hours(30), "30h"},
      {hours(24 * 3 + 2), "3d2h"},
      {hours(24 * 100), "100d"},
      {hours(24 * 800), "2y70d"},
      {hours(24 * 365 * 9), "9y"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(HumanDuration(d), want);
}

json Event(const std::string& type, const std::string& reason, const std::string& last,
           const std::string& message, int count = 1) {
  return {{"kind", "Event"},
          {"type", type},
          {"reason", reason},
          {"firstTimestamp", "2026-12-15T16:00:00Z"},
          {"lastTimestamp", last},
          {"count", count},
          {"source", {{"component", "kubelet"}}},
          {"message", message}};
}

TEST(DescribeEventsTest, TableLikeKubectls) {
  const Time now = Time(std::chrono::seconds(0)) + std::chrono::hours(24 * 20802) +
                   std::chrono::hours(16) + std::chrono::seconds(10);
  // Ordered by last time; repeats show "<last> (xN over <first>)"; messages trimmed; the
  // reporting component stands in for a missing source.
  json scheduled = Event("Normal", "Scheduled", "2026-12-15T16:00:00Z", "Assigned\n");
  scheduled.erase("source");
  scheduled["reportingComponent"] = "default-scheduler";
  const std::vector<json> events = {
      Event("Warning", "Unhealthy", "2026-12-15T16:00:07Z", "Readiness probe failed", 2),
      scheduled,
      Event("Normal", "Pulled", "2026-12-15T16:00:02Z", "Pulled image \"busybox\""),
  };
  EXPECT_EQ(DescribeEvents(events, now),
            "Events:\n"
            "  Type     Reason     Age               From               Message\n"
            "  ----     ------     ----              ----               -------\n"
            "  Normal   Scheduled  10s               default-scheduler  Assigned\n"
            "  Normal   Pulled     10s               kubelet            Pulled image \"busybox\"\n"
            "  Warning  Unhealthy  3s (x2 over 10s)  kubelet            Readiness probe failed\n");
  EXPECT_EQ(DescribeEvents({}, now), "Events:  <none>\n");
}

}  // namespace
}  // namespace quillbay::driver::kubernetes
