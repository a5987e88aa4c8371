/*
 * Runs one piece of work over and over until the caller's context ends. Each pass goes through
 * Iterate, which builds a fresh context with its own deadline, opens a root span, runs the work
 * under Recover and turns ShouldBackOffError into a back-off wait. Run then either hands that wait
 * to back_off_wait, or sleeps for it on the clock, or sleeps out the rest of min_loop_time. The
 * back-off is reset at the start and after every pass that did not ask for one.
 */
#include "common/worker/worker.h"

#include "common/o11y/o11y.h"

namespace quillbay::worker {

// A single static instance, so that Is() can match it even when the work wraps it.
const Error& ShouldBackOffError() {
  static const Error err = Error::New("should back off");
  return err;
}

namespace {

// One iteration; gives the wait before the next (negative: no back-off asked for).
Duration Iterate(const o11y::ProviderPtr& provider, const Config& config) {
  // Starting from Background rather than the loop's context is what keeps a cancelled Run from
  // cutting short a running pass; the provider is carried over so that spans still reach it.
  auto [deadline_ctx, cancel] = WithTimeout(o11y::WithProvider(Context::Background(), provider),
                                            config.work_timeout, *config.clock);
  auto started = o11y::StartSpan(deadline_ctx, "worker loop: " + config.loop_name);  // captured
  const Context& ctx = started.first;
  const o11y::SpanPtr& span = started.second;
  o11y::AddFieldToTrace(ctx, "loop_name", config.loop_name);
  span->AddRawField("meta.type", "worker_loop");
  span->RecordMetric(o11y::Timing("worker_loop", {"loop_name", "result"}));

  // A thrown exception comes back as an error recorded on the span, so the loop goes on.
  Error err = o11y::Recover(deadline_ctx, *span, [&] { return config.work(ctx); });
  // A negative value means the work did not ask to back off.
  Duration wait(-1);
  if (Is(err, ShouldBackOffError())) {
    wait = config.back_off->NextBackOff();
    // Cleared so that the span records success rather than an error.
    err = Error();
  }
  // The cast truncates toward zero: 1999900ns gives 1, and the -1ns sentinel gives 0.
  span->AddField(
      "backoff_ms",
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
  o11y::End(span, &err);
  cancel();
  return wait;
}

}  // namespace

void Run(const Context& ctx, const Config& config) {
  Clock& clock = *config.clock;
  config.back_off->Reset();
  o11y::ProviderPtr provider = o11y::GetProvider(ctx);
  while (!ctx.Done()) {
    // The monotonic reading makes a step of the wall clock leave min_loop_time unchanged.
    MonoTime start = clock.Monotonic();
    Duration wait = Iterate(provider, config);
    if (wait >= Duration(0) && config.back_off_wait) {
      config.back_off_wait(ctx, wait);
      continue;
    }
    if (wait < Duration(0)) {
      config.back_off->Reset();
      Duration elapsed = clock.Since(start);
      // With min_loop_time 60s, a 2s pass sleeps 58s, while a 70s pass starts the next one at
      // once.
      if (elapsed > config.min_loop_time) continue;
      wait = config.min_loop_time - elapsed;
    }
    // The loop's own condition notices the context's end.
    (void)SleepFor(ctx, wait, clock);
  }
}

}  // namespace quillbay::worker
