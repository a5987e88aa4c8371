// Concurrent writers: these run under ThreadSanitizer too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/o11y/logfile.h"
#include "common/o11y/logfile_testing.h"
#include "common/o11y/o11y_testing.h"
#include "common/o11y/provider.h"

namespace quillbay::o11y {
namespace {

// Appends to a string without a lock of its own: only the sender's lock keeps writes apart.
class UnlockedWriter final : public Sink {
 public:
  // Counting calls lets the test check that each span became exactly one Write, not only one line.
  Error Write(std::string_view data) override {
    text.append(data);
    ++writes;
    return Error();
  }
  std::string text;
  int writes = 0;
};

// Eight threads each end 250 spans of one shared trace while writing trace-level and global
// fields. In both formats, every span must come out as one whole line.
TEST(ConcurrentSpansTest, LinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kSpans = 250;
  for (const char* format : {"text", "json"}) {
    auto out = std::make_shared<UnlockedWriter>();
    Config config;
    config.format = format;
    config.writer = out;
    ProviderPtr p = NewProvider(config);
    Context root = WithProvider(Context::Background(), p);
    auto trace = StartSpan(root, "shared trace");  // captured below: no structured binding
    const Context& trace_ctx = trace.first;
    auto& trace_root = trace.second;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kSpans; ++i) {
          auto [ctx, span] = StartSpan(trace_ctx, "worker " + std::to_string(t));
          // All ten fields share one value, unique per span because i stays below 10000. For
          // example, thread 3, span 7 gives 30007.
          for (int f = 0; f < 10; ++f) span->AddField("f" + std::to_string(f), t * 10000 + i);
          AddFieldToTrace(ctx, "last_writer", t);  // shared trace state, written concurrently
          if (i % 50 == 0) p->AddGlobalField("g" + std::to_string(t), i);
          End(span, nullptr);
        }
      });
    }
    for (auto& th : threads) th.join();
    trace_root->End();

    auto lines = eventtest::SplitLines(out->text);
    // There is one line per worker span plus the root span's line.
    ASSERT_EQ(lines.size(), kThreads * kSpans + 1u) << format;
    EXPECT_EQ(out->writes, kThreads * kSpans + 1) << format;
    // Ten equal values in a line: nothing of another line got in between.
    std::regex whole(std::string(format) == "text"
                         ? R"(.* worker \d app\.f0=(\d+) app\.f1=\1 app\.f2=\1 app\.f3=\1 )"
                           R"(app\.f4=\1 app\.f5=\1 app\.f6=\1 app\.f7=\1 app\.f8=\1 app\.f9=\1 .*)"
                         : R"(\{"data":\{"app\.f0":(\d+),"app\.f1":\1,"app\.f2":\1,"app\.f3":\1,)"
                           R"("app\.f4":\1,"app\.f5":\1,"app\.f6":\1,"app\.f7":\1,"app\.f8":\1,)"
                           R"("app\.f9":\1,.*"dataset":"unknown_dataset"\})");
    std::set<std::string> seen;
    for (const auto& line : lines) {
      if (line.find("shared trace") != std::string::npos) continue;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
      // Collecting the shared values proves that no span was lost or written twice.
      seen.insert(m[1]);
    }
    EXPECT_EQ(seen.size(), kThreads * kSpans * 1u) << format;
  }
}

class ConcurrentLogFileTest : public LogFileFixture {};

// Four threads write through one rotating file; every line must survive intact in exactly one
// file.
TEST_F(ConcurrentLogFileTest, RotationUnderConcurrentWritersLosesNoLine) {
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  LogFileOptions opts = Options(dir_ + "/runner.log", 10000);
  opts.max_backups = 0;  // keep everything: every line is checked below
  opts.max_age = Duration::zero();
  RotatingFile file(opts);  // the clock stands still: rotated names must not clash
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // Each line is two-digit thread, dash, four-digit index, space, 80 copies of the thread's
        // letter and a newline: 89 bytes.
        std::string line = fmt::format("{:02d}-{:04d} {}\n", t, i, std::string(80, 'a' + t));
        ASSERT_TRUE(file.Write(line).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(file.Close().ok());

  std::string all;
  int rotated = 0;
  // Rotated files are gunzipped and the live file is read as is.
  for (const auto& name : List(dir_)) {
    if (name.ends_with(".gz")) {
      ++rotated;
      all += Gunzip(dir_ + "/" + name);
    } else {
      EXPECT_EQ(name, "runner.log");
      all += Read(dir_ + "/" + name);
    }
  }
  EXPECT_GE(rotated, 15);  // 2000 lines of 89 bytes in files of at most 10000
  std::set<std::string> ids;
  std::regex whole(R"((\d\d)-(\d{4}) (a{80}|b{80}|c{80}|d{80}))");
  for (const auto& line : eventtest::SplitLines(all)) {
    ASSERT_TRUE(std::regex_match(line, whole)) << line;
    // The first seven characters identify a line; 2000 distinct ids mean no line went missing.
    ids.insert(line.substr(0, 7));
  }
  EXPECT_EQ(ids.size(), kThreads * kLines * 1u);
}

}  // namespace
}  // namespace quillbay::o11y
