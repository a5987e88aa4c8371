#include "driver/driver.h"

#include <ctime>

namespace quillbay::driver {

const Error& ErrRetryable() {
  static const Error kind = Error::New("retryable");
  return kind;
}

TaskLifecycleLogger::TaskLifecycleLogger(SinkPtr out, std::string header, Clock* clock)
    : out_(std::move(out)), header_(std::move(header)), clock_(clock) {
  Write(header_);
}

void TaskLifecycleLogger::Log(std::string_view message) const {
  std::time_t now = std::chrono::system_clock::to_time_t(clock_->Now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &utc);
  Write("\r\n" + std::string(stamp) + " Quillbay-runner: ");
  Write(message);
}

void TaskLifecycleLogger::Reset() const {
  Write(
      "\x1b"
      "c");
  Write(header_);
}

void TaskLifecycleLogger::Write(std::string_view bytes) const {
  // Best effort: a lost lifecycle line never fails the task (the step's own output reports a
  // lasting failure).
  if (out_) (void)out_->Write(bytes);
}

}  // namespace quillbay::driver
