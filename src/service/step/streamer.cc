#include "service/step/streamer.h"

#include <utility>

#include "common/o11y/o11y.h"

namespace quillbay::step {

namespace {
// U+200B ZERO WIDTH SPACE: output the user does not see.
constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";
}  // namespace

Error RunnerWriter::Write(std::string_view data) {
  runner::StepOutput event;
  event.step = step_->step;
  event.step.sequence_number = step_->sequence.fetch_add(1);
  event.message.assign(data);
  // A chunk refused for a 429 is sent again with its number once the pause is over: the step's
  // output has no gap.
  return runner::WaitingOutRateLimits(step_->ctx, *step_->clock, [&] {
    return step_->external_api->StepOutput(step_->ctx, event);
  });
}

std::unique_ptr<Streamer> NewSpinUpStreamer(const Context& ctx,
                                            std::shared_ptr<runner::Client> runner_api,
                                            std::string allocation, WorkPool& pool, Clock& clock) {
  std::unique_ptr<Streamer> s(
      new Streamer(ctx, std::move(runner_api), std::move(allocation), pool, clock));
  s->Start();
  return s;
}

Streamer::Streamer(const Context& ctx, std::shared_ptr<runner::Client> runner_api,
                   std::string allocation, WorkPool& pool, Clock& clock)
    : clock_(clock),
      pool_(pool),
      runner_api_(std::move(runner_api)),
      step_(std::make_shared<StepRecord>()),
      keep_alive_(clock, pool, [this] { KeepAlive(); }) {
  // The step outlives the task's cancellation (it is completed while the runner stops), but
  // its calls are still observed through the task's provider.
  auto [step_ctx, cancel] =
      WithCancel(o11y::WithProvider(Context::Background(), o11y::GetProvider(ctx)));
  cancel_ = std::move(cancel);
  step_->ctx = step_ctx;
  step_->external_api = runner_api_;
  step_->clock = &clock_;
  step_->step.allocation = std::move(allocation);
  step_->step.timestamp = UnixMillis(clock_.Now());

  start_event_.step = step_->step;
  start_event_.attributes = {.type = "spinup_environment",
                             .name = "Task lifecycle",
                             .parallel = false,
                             .phase = "",
                             .command = "",
                             .background = true,
                             .insignificant = true};

  end_event_.step = step_->step;
  end_event_.attributes = {.result = "success", .exit_code = ""};
}

void Streamer::Start() {
  out_ = std::make_shared<BufferingWriter>(std::make_shared<RunnerWriter>(step_),
                                           kOutputFlushPeriod, kOutputChunkSize, pool_, clock_);
  if (Error err = runner::WaitingOutRateLimits(
          step_->ctx, clock_, [&] { return runner_api_->StepStart(step_->ctx, start_event_); })) {
    o11y::LogError(step_->ctx, "step start", err);
  }
  keep_alive_.Arm(kKeepAlivePeriod);
}

// Long tasks must keep producing step output. The next wait starts once this write is done.
void Streamer::KeepAlive() {
  if (out_->Write(kZeroWidthSpace) != ErrBufferingWriterClosed()) keep_alive_.Arm(kKeepAlivePeriod);
}

void Streamer::End() {
  if (end_called_.exchange(true)) return;
  keep_alive_.Stop();
  if (Error err = out_->Close()) o11y::LogError(step_->ctx, "step output close", err);
  end_event_.step.timestamp = UnixMillis(clock_.Now());
  if (Error err = runner::WaitingOutRateLimits(
          step_->ctx, clock_, [&] { return runner_api_->StepEnd(step_->ctx, end_event_); })) {
    o11y::LogError(step_->ctx, "step end", err);
  }
  cancel_();
}

Streamer::~Streamer() {
  if (!end_called_.exchange(true)) {
    // Dropped without End: stop everything without sending more.
    keep_alive_.Stop();
    cancel_();
    (void)out_->Close();  // always succeeds
  }
}

}  // namespace quillbay::step
