// Termination signals. SIGINT and SIGTERM are blocked in every thread and received by one
// dedicated thread, which hands each signal to the subscribers. A signal that nobody is waiting
// for is absorbed, never fatal.
#pragma once

#include <memory>

#include "common/chan.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"

namespace quillbay::termination {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts afterwards,
// ignores SIGPIPE process-wide, and starts the receiving thread. Call first thing in main, before
// any thread exists. Idempotent.
void InstallSignalHandling();

// A queue of capacity 1 that receives every later SIGINT and SIGTERM (dropped when full).
// The first subscriber also gets a signal that arrived before anyone subscribed, so a stop
// requested during start-up is not lost. The subscription lasts as long as the process.
std::shared_ptr<Chan<int>> Subscribe();

// The text form of a signal: "interrupt", "terminated", or "signal N".
std::string SignalName(int signo);

// The "terminated" warning: the normal end of a run after a termination signal.
const Error& Terminated();

// The termination watcher: waits for ctx to end (returns success) or for a signal; after a
// signal, logs "system: shutdown signal received", waits delay on clock without being cut
// short, and returns Terminated().
Error Handle(const Context& ctx, Duration delay, Clock& clock = Clock::Real());

}  // namespace quillbay::termination
