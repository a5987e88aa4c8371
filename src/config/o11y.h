// The observability settings shared by both runner modes, as command-line settings.
#pragma once

#include "common/o11y/setup.h"
#include "config/settings.h"

namespace quillbay::config {

struct O11y : o11y::O11ySettings {
  void Bind(Binder& b);
};

}  // namespace quillbay::config
