// The "Task lifecycle" step: everything the runner does for a task before the task-agent takes
// over, shown to the user as one step of the job. The Streamer opens the step, keeps it alive
// through long tasks and closes it; its output gathers small writes into few step-output calls.
// Neither has a thread of its own: the keep-alive is a timer, and what a timer starts runs on a
// thread of the pool given.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/context.h"
#include "common/mutex.h"
#include "common/sink.h"
#include "common/workpool.h"
#include "runner/client.h"
#include "service/step/buffering_writer.h"

namespace quillbay::step {

// How long the step may stay silent before the keep-alive writes an invisible character.
inline constexpr Duration kKeepAlivePeriod = std::chrono::minutes(30);
// Output is forwarded at most this late, in chunks of at most kOutputChunkSize bytes (single
// larger writes excepted).
inline constexpr Duration kOutputFlushPeriod = std::chrono::milliseconds(500);
inline constexpr int kOutputChunkSize = 8192;

// One step and its counters, shared by the streamer and its output.
struct StepRecord {
  Context ctx = Context::Background();  // the step context: detached from the task, cancelled by
                                        // Streamer::End
  std::shared_ptr<runner::Client> external_api;
  runner::Step step;
  std::atomic<int64_t> sequence{0};  // the chunks' numbers on the wire: 0, 1, 2, ...
  Clock* clock = &Clock::Real();     // waits out a 429's pause
};

// A sink whose every write becomes one step-output call, numbered by the record's counters
// and sent on the step context. Thread-safe.
class RunnerWriter final : public Sink {
 public:
  explicit RunnerWriter(std::shared_ptr<StepRecord> step) : step_(std::move(step)) {}
  // The step-output call's error, or success.
  Error Write(std::string_view data) override;

 private:
  std::shared_ptr<StepRecord> step_;
};

class Streamer {
 public:
  ~Streamer();
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // The step's output; safe for concurrent writers. Writes after End fail with
  // ErrBufferingWriterClosed(). Forwarding failures are not reported: the first one silently
  // drops the rest of the output.
  std::shared_ptr<Sink> Out() const { return out_; }

  // Forwards the buffered output, sends the end event (result "success") and cancels the step
  // context. Failures are logged, never returned. Call once; later calls do nothing.
  void End();

 private:
  friend std::unique_ptr<Streamer> NewSpinUpStreamer(const Context&,
                                                     std::shared_ptr<runner::Client>, std::string,
                                                     WorkPool&, Clock&);
  Streamer(const Context& ctx, std::shared_ptr<runner::Client> runner_api, std::string allocation,
           WorkPool& pool, Clock& clock);
  void Start();
  void KeepAlive();

  Clock& clock_;
  WorkPool& pool_;
  std::shared_ptr<runner::Client> runner_api_;
  std::shared_ptr<StepRecord> step_;
  std::shared_ptr<BufferingWriter> out_;
  runner::StepStart start_event_;
  runner::StepEnd end_event_;  // its timestamp is set by End
  CancelFunc cancel_;
  std::atomic<bool> end_called_{false};
  PoolTimer keep_alive_;  // stopped when the step ends
};

// Opens the "Task lifecycle" step of the task with the given allocation: sends the start event
// (a failure is logged as "step start" and the step goes on) and starts the output and the
// keep-alive. The step's calls run on a context that carries ctx's observability provider but
// not its cancellation. runner_api is the per-task client; pool runs the forwarding of the
// flush ticks and the keep-alive writes, and must outlive the streamer. Never fails.
std::unique_ptr<Streamer> NewSpinUpStreamer(const Context& ctx,
                                            std::shared_ptr<runner::Client> runner_api,
                                            std::string allocation, WorkPool& pool,
                                            Clock& clock = Clock::Real());

}  // namespace quillbay::step
