// Stacks of the running threads of this process, and program-counter lookup, for the
// profiling routes.
//
// A stack is captured by the thread itself: it is sent a real-time signal whose handler records
// backtrace() into a shared slot, one thread at a time. This is the one asynchronous signal
// handler of the runner besides the CPU profiler's (another thread's stack cannot be read from
// outside it in-process); it takes no lock and only writes the slot.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/duration.h"

namespace quillbay::healthcheck {

struct ThreadStack {
  long tid = 0;
  std::string name;       // from /proc: at most 15 characters
  char state = '?';       // R, S, D, ... from /proc
  bool answered = false;  // false: the thread did not run its handler in time (frames empty)
  std::vector<uintptr_t> frames;  // return addresses, innermost first, the handler left out
};

// Every thread of this process, by id, with its stack. A thread that does not take the signal
// within `wait` (blocked signal, stopped) is listed without frames. Thread-safe: concurrent
// calls take turns.
std::vector<ThreadStack> CaptureThreadStacks(Duration wait);

// "function at file:line" (or what is known of it) for a program counter of this process;
// empty when nothing is known.
std::string Symbolize(uintptr_t pc);

// The function name alone (demangled), for the pprof symbol protocol; empty when unknown.
std::string FunctionName(uintptr_t pc);

}  // namespace quillbay::healthcheck
