/*
 * Checks the Prometheus registry by recording through the facade calls and matching whole lines of
 * the rendered exposition text, then checks the /proc stat parser on its own. Rendered leaves out
 * the process metrics, so the output depends only on what a test recorded. The table test builds a
 * new registry for each case. The conflict test uses a tiny series cap to show which calls are
 * refused and which are counted as dropped. The help/type test keeps the process metrics on, so
 * those families are checked as well.
 */
#include "common/o11y/prometheus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace quillbay::o11y {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Process figures change from run to run, so leaving them out keeps the rendered text fixed and
// lets the tests match exact lines.
std::string Rendered(const PrometheusRegistry& r) {
  std::string out;
  r.Render(out, /*process_metrics=*/false);
  return out;
}

// One table row: record is run against a new registry, and every string in lines must then be
// found in the rendered text.
struct ExpositionCase {
  std::string name;
  std::function<void(PrometheusRegistry&)> record;
  std::vector<std::string> lines;  // each must appear as a whole line
};

TEST(PrometheusRegistryTest, RendersRecordedMetricsAsFamilies) {
  // In the timer case, 3 ms becomes 0.003 s and first fits le="0.005", while 700 ms becomes 0.7 s
  // and first fits le="1". Buckets are cumulative, so le="0.5" shows 1 and le="1" shows 2, with
  // sum 0.703 and count 2. In the last case, "1st" gets a leading "_", "bare" becomes tag="bare",
  // and the key le becomes tag_le, so it cannot clash with the bucket label.
  const std::vector<ExpositionCase> cases = {
      {"count adds up under _total, tags become sorted labels",
       [](PrometheusRegistry& r) {
         (void)r.Count("claim", 2, {"result:success", "resource_class:small"}, 1);
         (void)r.Count("claim", 3, {"resource_class:small", "result:success"}, 1);
       },
       {"# TYPE quillbay_runner_claim_total counter",
        "quillbay_runner_claim_total{resource_class=\"small\",result=\"success\"} 5"}},
      {"gauge keeps the last value and loses its gauge. prefix",
       [](PrometheusRegistry& r) {
         (void)r.Gauge("gauge.admin_listener.active_connections", 3, {}, 1);
         (void)r.Gauge("gauge.admin_listener.active_connections", 1, {}, 1);
       },
       {"# TYPE quillbay_runner_admin_listener_active_connections gauge",
        "quillbay_runner_admin_listener_active_connections 1"}},
      {"timer in milliseconds is a histogram in seconds with cumulative buckets",
       [](PrometheusRegistry& r) {
         (void)r.TimeInMilliseconds("handler", 3, {"http.route:/ready"}, 1);
         (void)r.TimeInMilliseconds("handler", 700, {"http.route:/ready"}, 1);
       },
       {"# TYPE quillbay_runner_handler_duration_seconds histogram",
        "quillbay_runner_handler_duration_seconds_bucket{http_route=\"/ready\",le=\"0.001\"} 0",
        "quillbay_runner_handler_duration_seconds_bucket{http_route=\"/ready\",le=\"0.005\"} 1",
        "quillbay_runner_handler_duration_seconds_bucket{http_route=\"/ready\",le=\"0.5\"} 1",
        "quillbay_runner_handler_duration_seconds_bucket{http_route=\"/ready\",le=\"1\"} 2",
        "quillbay_runner_handler_duration_seconds_bucket{http_route=\"/ready\",le=\"+Inf\"} 2",
        "quillbay_runner_handler_duration_seconds_sum{http_route=\"/ready\"} 0.703",
        "quillbay_runner_handler_duration_seconds_count{http_route=\"/ready\"} 2"}},
      {"a timer already named a duration gets only the unit",
       [](PrometheusRegistry& r) { (void)r.TimeInMilliseconds("download_duration", 1500, {}, 1); },
       {"quillbay_runner_download_duration_seconds_sum 1.5"}},
      {"names and label keys are sanitised, values escaped, the last repeated key wins",
       [](PrometheusRegistry& r) {
         (void)r.Count("k8s-gc.run", 1,
                       {"a.b-c:x\"y\\z\nw", "1st:v", "bare", "le:l", "k:old", "k:new"}, 1);
       },
       {"quillbay_runner_k8s_gc_run_total{_1st=\"v\",a_b_c=\"x\\\"y\\\\z\\nw\",k=\"new\","
        "tag=\"bare\",tag_le=\"l\"} 1"}},
  };
  // A registry per case keeps families and series of earlier cases out of later output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrometheusRegistry r;
    c.record(r);
    std::string out = Rendered(r);
    // Putting "\n" on both sides makes HasSubstr match a whole line, so "... 5" cannot match
    // inside "... 50" or inside a longer metric name.
    for (const auto& line : c.lines) EXPECT_THAT(out, HasSubstr("\n" + line + "\n")) << out;
  }
}

// With max_series 2, the histogram x_duration_seconds holds the first series and c{k="1"} the
// second. After that, every call that needs a new series is refused.
TEST(PrometheusRegistryTest, RefusesAKindConflictAndCapsSeries) {
  PrometheusRegistry r(/*max_series=*/2);
  // EXPECT_FALSE means success here: an Error tests true only when it holds an error.
  EXPECT_FALSE(r.Histogram("x_duration_seconds", 1, {}, 1));
  // The timer "x" maps onto the same family name: it is a histogram, so it is accepted.
  EXPECT_FALSE(r.TimeInMilliseconds("x", 1000, {}, 1));
  // The family already has the histogram kind, so a gauge of the same name is refused.
  EXPECT_TRUE(r.Gauge("x_duration_seconds", 1, {}, 1));
  // A negative count is refused as well. Neither this refusal nor the gauge conflict adds to the
  // dropped total checked below.
  EXPECT_TRUE(r.Count("negative", -1, {}, 1));

  // This is the second series, so the cap of 2 is now reached.
  EXPECT_FALSE(r.Count("c", 1, {"k:1"}, 1));
  // A new label value is a new series past the cap, so it is refused and counted as dropped.
  EXPECT_TRUE(r.Count("c", 1, {"k:2"}, 1));
  // A new family also needs a new series, so it is dropped too and never shows in the output.
  EXPECT_TRUE(r.Count("d", 1, {}, 1));
  EXPECT_FALSE(r.Count("c", 1, {"k:1"}, 1));  // an existing series still counts
  std::string out = Rendered(r);
  // The histogram call and the timer call hit the same untagged series, so its count is 2.
  EXPECT_THAT(out, HasSubstr("\nquillbay_runner_x_duration_seconds_count 2\n"));
  EXPECT_THAT(out, HasSubstr("\nquillbay_runner_c_total{k=\"1\"} 2\n"));
  EXPECT_THAT(out, Not(HasSubstr("k=\"2\"")));
  EXPECT_THAT(out, Not(HasSubstr("quillbay_runner_d_total")));
  // 2 = the refused c{k="2"} plus the refused family d.
  EXPECT_THAT(out, HasSubstr("\nquillbay_runner_metrics_dropped_total 2\n"));
}

// Two series of one family must still give a single HELP line. Process metrics are on here, so
// their families are checked the same way.
TEST(PrometheusRegistryTest, EveryFamilyHasHelpAndTypeOnce) {
  PrometheusRegistry r;
  (void)r.Count("a", 1, {"k:1"}, 1);
  (void)r.Count("a", 1, {"k:2"}, 1);
  std::string out;
  r.Render(out);
  for (std::string family : {"quillbay_runner_a_total", "process_cpu_seconds_total",
                             "process_resident_memory_bytes", "process_open_fds"}) {
    SCOPED_TRACE(family);
    std::string help = "# HELP " + family + " ";
    size_t at = out.find(help);
    ASSERT_NE(at, std::string::npos) << out;
    // Searching again from just past the first match must find no second HELP line for the family.
    EXPECT_EQ(out.find(help, at + 1), std::string::npos);
    // The search starts at the HELP line, so TYPE must come after it.
    EXPECT_NE(out.find("\n# TYPE " + family + " ", at), std::string::npos);
  }
}

// The parser has to take the last ")" as the end of the name. Counting from the pid as field 1,
// utime is field 14 (150), stime 15 (25), starttime 22 (123456), vsize 23 and rss 24.
TEST(ProcStatTest, ParsesFieldsAfterAnAwkwardCommandName) {
  // A command name may hold spaces and ") (".
  const std::string stat =
      "4242 (a) (b c) S 1 4242 4242 0 -1 4194560 900 0 0 0 150 25 0 0 20 0 7 0 123456 "
      "987654321 2048 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0";
  auto st = ParseProcStat(stat);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->utime_ticks, 150u);
  EXPECT_EQ(st->stime_ticks, 25u);
  EXPECT_EQ(st->start_ticks, 123456u);
  EXPECT_EQ(st->vsize_bytes, 987654321u);
  EXPECT_EQ(st->rss_pages, 2048u);

  // The name ends correctly, but the fields after it stop long before utime.
  EXPECT_FALSE(ParseProcStat("4242 (cut) S 1 2 3").ok());
  // There are no parentheses, so no command name can be found.
  EXPECT_FALSE(ParseProcStat("no name at all").ok());
}

}  // namespace
}  // namespace quillbay::o11y
