// A log file that is moved aside and compressed when it grows past a size limit.
//
// When a write would make the file larger than max_size, the file is renamed to
//   <name without extension>-<UTC YYYY-MM-DDTHH-MM-SS.mmm><extension>
// (runner.log -> runner-2024-05-01T10-20-30.000.log) and a new file is started. A background
// thread, owned and joined by the RotatingFile, then gzips rotated files (".gz" appended),
// keeps at most max_backups of them and deletes those older than max_age (by the time in
// their names). Compression runs off the writing thread because writers hold the log sender's
// lock: compressing a megabyte inline would stall every logging thread for tens of milliseconds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.h"
#include "common/errors.h"
#include "common/mutex.h"
#include "common/o11y/writer.h"

namespace quillbay::o11y {

struct LogFileOptions {
  std::string path;
  int64_t max_size = 1 << 20;                     // bytes
  int max_backups = 10;                           // rotated files kept; 0: no limit
  Duration max_age = std::chrono::hours(24 * 7);  // 0: no limit
  bool compress = true;
  // The time in rotated names and the reference for max_age.
  Clock* clock = &Clock::Real();
};

// The name the file at path gets when rotated at t (UTC, milliseconds).
std::string RotatedName(std::string_view path, Time t);

// Thread-safe.
class RotatingFile final : public Sink {
 public:
  explicit RotatingFile(LogFileOptions options);
  ~RotatingFile() override;  // Close()
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends data, opening the file on first use (missing directories are created with mode
  // 0755, a new file with mode 0600) and rotating it first when needed. Errors: data longer than
  // max_size (nothing is written), a closed file, or the file system's.
  Error Write(std::string_view data) override;

  // Moves the current file aside now and starts a new one.
  Error Rotate();

  // Closes the file and waits until rotated files are compressed and pruned. Later writes fail.
  // Calling it again does nothing.
  Error Close();

 private:
  Error OpenExistingOrNew(size_t write_len) REQUIRES(mu_);
  Error OpenNew() REQUIRES(mu_);
  Error RotateLocked() REQUIRES(mu_);
  void ScheduleMill() REQUIRES(mu_);
  void MillLoop();
  void MillOnce();

  const LogFileOptions opts_;

  Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  int64_t size_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread mill_ GUARDED_BY(mu_);  // started by the first ScheduleMill, joined by Close

  Mutex mill_mu_;
  CondVar mill_cv_;
  bool mill_pending_ GUARDED_BY(mill_mu_) = false;
  bool mill_stop_ GUARDED_BY(mill_mu_) = false;
};

}  // namespace quillbay::o11y
