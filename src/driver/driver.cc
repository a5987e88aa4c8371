#include "driver/driver.h"

#include <ctime>

namespace quillbay::driver {

Result<std::string> TaskAgents::GetAgentPath(const std::string& os, const std::string& arch) const {
  if (agents_) {
    if (auto by_os = agents_->find(os); by_os != agents_->end()) {
      if (auto path = by_os->second.find(arch); path != by_os->second.end()) return path->second;
    }
  }
  return Error::Make<UnsupportedAgentPlatformErr>(os, arch);
}

TaskLifecycleLogger::TaskLifecycleLogger(Sink out, std::string header, Clock* clock)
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
  if (out_) out_(bytes);
}

}  // namespace quillbay::driver
