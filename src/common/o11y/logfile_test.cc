/*
 * Checks RotatingFile and RotatedName against the simulated clock and temporary directory that
 * LogFileFixture supplies. Each test writes through a RotatingFile and calls Close, which waits
 * for the background compression and pruning to finish. Only then does it inspect the sorted
 * directory listing, the gunzipped contents and the permission bits. The checks therefore rely on
 * Close coming first: before it returns, rotated files may still be uncompressed or not yet
 * pruned.
 */
#include "common/o11y/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/o11y/logfile_testing.h"

namespace quillbay::o11y {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The timestamp goes before the last dot of the final path component only, so a dot in a directory
// name ("/a.b") is ignored. A name without an extension gets the time at its end. Milliseconds are
// always three digits, so 7ms gives ".007".
TEST(RotatedNameTest, TimeGoesBeforeTheExtension) {
  Time t = FromUnixMillis(1714558830000);  // 2024-05-01T10:20:30Z
  struct Case {
    std::string path;
    Time at;
    const char* want;
  } cases[] = {
      {"/var/log/runner.log", t, "/var/log/runner-2024-05-01T10-20-30.000.log"},
      {"runner.log", t + 7ms, "runner-2024-05-01T10-20-30.007.log"},
      {"logs/runner", t + 999ms, "logs/runner-2024-05-01T10-20-30.999"},
      {"/a.b/run.ner.txt", t + 1h, "/a.b/run.ner-2024-05-01T11-20-30.000.txt"},
  };
  // Streaming c.path labels a failing case with its input.
  for (const auto& c : cases) EXPECT_EQ(RotatedName(c.path, c.at), c.want) << c.path;
}

class LogFileTest : public LogFileFixture {};

// Trace with max_size 100: l1 makes a 60-byte file. At 10:20:31, 60 + 60 = 120 would pass 100, so
// the file holding l1 is renamed with that time. At 10:20:32.500 the same happens to the file
// holding l2. l3 stays in the live file.
TEST_F(LogFileTest, RotatesIntoCompressedFilesNamedByUtcTime) {
  std::string path = dir_ + "/a/b/runner.log";  // directories do not exist yet
  RotatingFile file(Options(path, 100));
  std::string l1(59, '1'), l2(59, '2'), l3(59, '3');
  ASSERT_TRUE(file.Write(l1 + "\n").ok());
  clock_.Advance(1s);
  ASSERT_TRUE(file.Write(l2 + "\n").ok());  // 120 bytes would pass 100: rotate first
  clock_.Advance(1500ms);
  // The clock now reads 10:20:32.500, the time that names the file holding l2.
  ASSERT_TRUE(file.Write(l3 + "\n").ok());
  ASSERT_TRUE(file.Close().ok());

  // The names use a fixed-width time, so List's lexical sort is also oldest-first, and
  // "runner.log" sorts after every rotated name.
  EXPECT_THAT(List(dir_ + "/a/b"),
              ElementsAre("runner-2024-05-01T10-20-31.000.log.gz",
                          "runner-2024-05-01T10-20-32.500.log.gz", "runner.log"));
  EXPECT_EQ(Gunzip(dir_ + "/a/b/runner-2024-05-01T10-20-31.000.log.gz"), l1 + "\n");
  EXPECT_EQ(Gunzip(dir_ + "/a/b/runner-2024-05-01T10-20-32.500.log.gz"), l2 + "\n");
  EXPECT_EQ(Read(path), l3 + "\n");
  // Both missing directory levels were created, not just the last one.
  EXPECT_EQ(Mode(dir_ + "/a"), 0755u);
  EXPECT_EQ(Mode(dir_ + "/a/b"), 0755u);
  EXPECT_EQ(Mode(path), 0600u);
  // Close is final: a write afterwards fails instead of reopening the file.
  EXPECT_FALSE(file.Write("after close\n").ok());
}

// The clock is advanced before each write, so write i happens at 10:20:31+i. Writes 1 to 14
// rotate, at 32 to 45 seconds. Only the ten newest rotated files survive, 36 through 45.
TEST_F(LogFileTest, KeepsAtMostTenRotatedFiles) {
  std::string path = dir_ + "/runner.log";
  RotatingFile file(Options(path, 10));
  // 6 bytes a line in files of 10: every write but the first rotates, 14 rotations in all.
  for (int i = 0; i < 15; ++i) {
    clock_.Advance(1s);
    ASSERT_TRUE(file.Write(std::to_string(i % 10) + "....\n").ok());
  }
  ASSERT_TRUE(file.Close().ok());
  auto names = List(dir_);
  ASSERT_EQ(names.size(), 11u);  // ten rotated files and the live one
  EXPECT_EQ(names.front(), "runner-2024-05-01T10-20-36.000.log.gz");  // the oldest kept
  EXPECT_EQ(names[9], "runner-2024-05-01T10-20-45.000.log.gz");
  EXPECT_EQ(names.back(), "runner.log");
}

TEST_F(LogFileTest, DeletesRotatedFilesOlderThanAWeek) {
  std::string path = dir_ + "/runner.log";
  // Left by an earlier run; the clock reads 2024-05-01T10:20:30Z.
  Touch(dir_ + "/runner-2024-04-24T10-20-29.999.log.gz");  // a week and a moment: deleted
  Touch(dir_ + "/runner-2024-04-24T10-20-30.001.log");     // just within the week: compressed
  Touch(dir_ + "/runner-garbage.log");                     // not a rotated name: untouched
  Touch(dir_ + "/other-2024-04-01T00-00-00.000.log");      // another log: untouched
  // A max_size this large never rotates here, so any deletion or compression comes only from the
  // tidying when the file is opened.
  RotatingFile file(Options(path, 1 << 20));
  ASSERT_TRUE(file.Write("x\n").ok());  // opening the file tidies up
  ASSERT_TRUE(file.Close().ok());
  EXPECT_THAT(List(dir_), ElementsAre("other-2024-04-01T00-00-00.000.log",
                                      "runner-2024-04-24T10-20-30.001.log.gz", "runner-garbage.log",
                                      "runner.log"));
}

// The pre-existing file holds 4 bytes. "new\n" brings it to 8, and "third\n" would make 14 > 10,
// so it rotates. The clock never moves, so the rotated name carries 10:20:30.000.
TEST_F(LogFileTest, AppendsToAnExistingFileAndKeepsItsModeOnRotation) {
  std::string path = dir_ + "/runner.log";
  { std::ofstream(path) << "old\n"; }
  ::chmod(path.c_str(), 0640);
  RotatingFile file(Options(path, 10));
  ASSERT_TRUE(file.Write("new\n").ok());
  EXPECT_EQ(Read(path), "old\nnew\n");
  ASSERT_TRUE(file.Write("third\n").ok());  // 14 bytes would pass 10
  ASSERT_TRUE(file.Close().ok());
  std::string rotated = dir_ + "/runner-2024-05-01T10-20-30.000.log.gz";
  EXPECT_EQ(Gunzip(rotated), "old\nnew\n");
  EXPECT_EQ(Mode(rotated), 0640u);
  EXPECT_EQ(Mode(path), 0640u);
}

// The size limit is inclusive: a single write of exactly max_size bytes is accepted into an empty
// file. One byte more is refused before the file is even created.
TEST_F(LogFileTest, RefusesALineLargerThanTheFile) {
  std::string path = dir_ + "/runner.log";
  RotatingFile file(Options(path, 1 << 20));
  Error err = file.Write(std::string((1 << 20) + 1, 'x'));
  EXPECT_THAT(err.Message(), HasSubstr("exceeds maximum file size 1048576"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(file.Write(std::string(1 << 20, 'x')).ok());
  EXPECT_EQ(fs::file_size(path), 1u << 20);
}

}  // namespace
}  // namespace quillbay::o11y
