// The command line: the two runner modes, version and help, and the settings of each mode.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cmd/mode.h"
#include "common/errors.h"
#include "config/settings.h"

namespace quillbay::cmd {

// Set when the executable is built.
struct BuildStamps {
  std::string version;  // "1.0.0-1-0a1b2c3"
  std::string date;     // RFC 3339, UTC
};
BuildStamps Stamps();

// The parsed settings of the selected mode, or an exit after help or version.
struct Setup {
  bool exit = false;
  std::string mode_name;  // "machine" or "kubernetes"
  std::unique_ptr<Mode> mode;
  std::string dump;  // the field-by-field settings dump (secrets redacted)
};

// Parses args (without the program name) and the environment. Help and version go to out.
Result<Setup> ParseCommandLine(const BuildStamps& stamps, const std::vector<std::string>& args,
                               const config::Environment& env, std::ostream& out);

}  // namespace quillbay::cmd
