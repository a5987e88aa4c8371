// Start-up: parse the settings, set up observability, assemble the runner and run it until it
// is told to stop.
#pragma once

#include <string>
#include <vector>

#include "cmd/setup.h"
#include "common/errors.h"

namespace quillbay::cmd {

// True for the error with which the run loop ends after a termination signal: the "terminated"
// warning itself, matched by identity (a failure that merely mentions the word is a failure).
bool IsNormalStop(const Error& err);

// Assembles and runs the selected mode. Closing steps run in reverse order on every path:
// system clean-up, the "main: run" span, observability.
Error Run(const BuildStamps& stamps, Setup& setup);

// The whole process: returns the exit status (0 after a normal stop, 1 after a failure).
int Main(int argc, char** argv);

}  // namespace quillbay::cmd
