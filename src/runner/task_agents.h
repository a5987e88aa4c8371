// The table of downloaded task-agent binaries: operating system -> architecture -> local path.
// The download manager publishes it; drivers pick the binary for the platform a task runs on.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/errors.h"

namespace quillbay::runner {

// "<os> <arch> is not supported for task-agent".
class UnsupportedAgentPlatformErr final : public ErrorNode {
 public:
  UnsupportedAgentPlatformErr(std::string os, std::string arch)
      : os(std::move(os)), arch(std::move(arch)) {}
  std::string Message() const override {
    return os + " " + arch + " is not supported for task-agent";
  }
  std::string os, arch;
};

// An immutable snapshot of the table; cheap to copy and safe to share between threads.
class TaskAgents {
 public:
  using Table = std::map<std::string, std::map<std::string, std::string>>;

  TaskAgents() = default;
  explicit TaskAgents(Table table) : table_(std::make_shared<const Table>(std::move(table))) {}
  explicit TaskAgents(std::shared_ptr<const Table> table) : table_(std::move(table)) {}

  // The binary for os/arch, or UnsupportedAgentPlatformErr when either level has no entry.
  Result<std::string> GetAgentPath(const std::string& os, const std::string& arch) const {
    if (table_) {
      if (auto by_os = table_->find(os); by_os != table_->end()) {
        if (auto path = by_os->second.find(arch); path != by_os->second.end()) return path->second;
      }
    }
    return Error::Make<UnsupportedAgentPlatformErr>(os, arch);
  }
  // The whole table; empty when nothing was published.
  const Table& table() const {
    static const Table empty;
    return table_ ? *table_ : empty;
  }
  bool empty() const { return table().empty(); }

 private:
  std::shared_ptr<const Table> table_;
};

}  // namespace quillbay::runner
