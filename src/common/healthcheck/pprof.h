// The profiling routes below "/debug/pprof": "/cmdline" (the command line, arguments separated
// by NUL bytes), "/profile?seconds=N" (a CPU profile from gperftools, one at a time: 409 while
// another runs), "/heap" (glibc's malloc_info XML), "/symbol" (pprof's symbol protocol),
// "/threads" (every thread: id, name, state and stack) and, for any other path, an index of
// what is there.
#pragma once

#include "common/httpserver/router.h"

namespace quillbay::healthcheck {

// Reads the path below "/debug/pprof" from the call's "prof" parameter.
httpserver::Call::Func ProfilingHandler();

}  // namespace quillbay::healthcheck
