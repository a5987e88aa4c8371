// The observability settings shared by both runner modes.
#pragma once

#include <string>

#include "config/settings.h"

namespace quillbay::config {

struct O11y {
  std::string level;   // "debug", "info", "warn" or "error"
  std::string format;  // "text", "color", "json" or "none"
  std::string file;    // "-" or empty: no log file

  bool IsDebug() const { return level == "debug"; }
  void Bind(Binder& b);
};

}  // namespace quillbay::config
