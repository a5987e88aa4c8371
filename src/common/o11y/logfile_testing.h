// A temporary directory and readers of log files, for the tests of the rotating log file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/o11y/logfile.h"

namespace quillbay::o11y {

// Gives each test a new directory under gtest's TempDir, removed with its contents when the
// fixture is destroyed. It also holds a SimulatedClock whose fixed start makes rotated names
// predictable.
class LogFileFixture : public ::testing::Test {
 protected:
  LogFileFixture() {
    std::string tmpl = ::testing::TempDir() + "o11y_logfile_XXXXXX";
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~LogFileFixture() override { std::filesystem::remove_all(dir_); }

  // Only path, max_size and the clock are set. Backups, age and compression keep LogFileOptions'
  // defaults of 10, a week and true, and the tests rely on these.
  LogFileOptions Options(std::string path, int64_t max_size) {
    LogFileOptions o;
    o.path = std::move(path);
    o.max_size = max_size;
    o.clock = &clock_;
    return o;
  }

  // File names in dir, sorted.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      names.push_back(e.path().filename().string());
    }
    // Sorting gives the listing a stable order, so tests can compare it with ElementsAre.
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static std::string Gunzip(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    // It returns a marker text instead of failing, so a missing file shows up in the EXPECT_EQ
    // message.
    if (!f) return "<cannot open " + path + ">";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(f, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    gzclose(f);
    return out;
  }

  static unsigned Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits,
    // so results compare directly with 0755 or 0600.
    return st.st_mode & 07777;
  }

  // Each file is written with "old\n", so tests can tell that compression kept content.
  static void Touch(const std::string& path) { std::ofstream(path) << "old\n"; }

  std::string dir_;
  SimulatedClock clock_{FromUnixMillis(1714558830000)};  // 2024-05-01T10:20:30Z
};

}  // namespace quillbay::o11y
