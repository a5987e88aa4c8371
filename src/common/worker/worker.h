// The worker loop: runs one piece of work over and over until its context ends.
//
// Each iteration is the root span "worker loop: <name>" of a new trace, runs on a fresh context
// with its own deadline (so stopping the loop never interrupts a running iteration), and is
// followed by no wait, the rest of the minimum loop time, or a back-off when the work asked for
// one by returning ShouldBackOffError(). A crash inside the work is recorded and the loop goes on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/backoff.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"

namespace quillbay::worker {

// Returned (or wrapped) by work that has nothing to do or is temporarily unable: back off.
// Not a failure. Its message is "should back off".
const Error& ShouldBackOffError();

struct Config {
  std::string loop_name;
  std::shared_ptr<BackOff> back_off;  // required
  Duration work_timeout{0};           // deadline of each iteration; must be positive
  Duration min_loop_time{0};          // from start to start when not backing off; 0: none
  std::function<Error(const Context&)> work;
  // Waits out each back-off in place of a plain sleep on clock, so that the work can end one
  // early when what it lacked turns up. Must return by the end of the wait, and promptly when
  // ctx ends. Empty: a plain sleep. Waits for the minimum loop time are always plain sleeps.
  std::function<void(const Context& ctx, Duration wait)> back_off_wait;
  Clock* clock = &Clock::Real();
};

// Runs until ctx ends; returns promptly when it ends during a wait, and after the running
// iteration when it ends during one. Never fails.
void Run(const Context& ctx, const Config& config);

}  // namespace quillbay::worker
