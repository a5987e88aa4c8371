#include "service/claimer.h"

#include <chrono>

#include "common/backoff.h"
#include "common/o11y/o11y.h"
#include "common/worker/worker.h"

namespace quillbay::service {
namespace {

constexpr Duration kClaimBackOff = std::chrono::seconds(5);
constexpr Duration kClaimWorkTimeout = std::chrono::seconds(30);
constexpr Duration kClaimTimeout = std::chrono::seconds(30);
// Bounds the hand-back of a claim nobody can take, so that it never holds up the exit.
constexpr Duration kHandBackTimeout = std::chrono::seconds(30);

}  // namespace

const Error& ErrNoWork() {
  // A warning (never a failed span) that also asks the loop to back off.
  static const Error err =
      WithKind(Error::New("no work"), {worker::ShouldBackOffError(), o11y::WarningMarker()});
  return err;
}

Claimer::Claimer(ClaimerConfig config)
    : config_(std::move(config)), last_task_claim_(config_.clock->Monotonic()) {}

Error Claimer::Claim(const Context& ctx) {
  Error err = ClaimAndHandOver(ctx);
  IsTimedOut(ctx, !err);
  return err;
}

Error Claimer::ClaimAndHandOver(const Context& ctx) {
  lacked_unit_at_.reset();
  if (config_.channel->ClaimingStopped()) return ErrNoWork();
  if (!is_claiming_.load()) {
    o11y::Log(ctx, "claimer disabled by validation checks", {o11y::Field("label", config_.label)});
    return ErrNoWork();
  }
  // A claim is attempted only with capacity to start it; the unit goes back unless a worker
  // takes the task with it.
  const uint64_t completions = config_.channel->Completions();
  std::optional<CapacityUnit> unit = config_.channel->TryTakeUnit();
  if (!unit) {
    lacked_unit_at_ = completions;
    return ErrNoWork();
  }

  auto [span_ctx, span] = o11y::StartSpan(ctx, "claim");
  span->RecordMetric(o11y::Timing("claim", {"resource_class", "outcome"}));
  Error result;
  std::string outcome = "error";
  {
    auto [claim_ctx, cancel] = WithTimeout(span_ctx, kClaimTimeout, *config_.clock);
    Result<runner::TaskClaim> claim = config_.client->ClaimTask(claim_ctx);
    cancel();
    if (!claim.ok()) {
      if (claim.error() == runner::ErrNoTaskClaimed()) {
        result = ErrNoWork();
        outcome = "no_task";
      } else {
        result = WithKind(Wrap(claim.error(), "claim"), worker::ShouldBackOffError());
      }
    } else {
      outcome = "claimed";
      o11y::AddField(span_ctx, "resource_class", claim->resource_class);
      if (!config_.task_agent_override.empty()) {
        o11y::Log(span_ctx, "overriding task-agent",
                  {o11y::Field("claim", claim->agent_version),
                   o11y::Field("override", config_.task_agent_override)});
        claim->agent_version = config_.task_agent_override;
      }
      last_task_claim_ = config_.clock->Monotonic();
      // The one task of single-task mode: no claimer may claim another.
      if (config_.single_task_mode) config_.channel->StopClaiming();
      WorkItem item{*claim, config_.label, std::move(*unit)};
      if (Error err = config_.channel->Tasks().Send(ctx, std::move(item))) {
        // No worker will take it: the workers are stopping. The item (and its unit) is still
        // ours and goes back when it leaves this scope.
        HandBack(span_ctx, *claim);
        result = Wrap(err, "hand over claimed task");
        outcome = "handed_back";
      }
    }
  }
  o11y::AddField(span_ctx, "outcome", outcome);
  o11y::End(span, &result);
  return result;
}

void Claimer::HandBack(const Context& ctx, const runner::TaskClaim& claim) {
  auto [hb_ctx, cancel] = WithTimeout(Detached(ctx), kHandBackTimeout, *config_.clock);
  std::shared_ptr<runner::Client> client = config_.new_task_client(claim.task_token);
  Result<runner::TaskConfig> task = client->TaskConfig(hb_ctx);
  Error err =
      task.ok() ? client->UnclaimTask(hb_ctx, task->task_id, claim.task_token) : task.error();
  cancel();
  if (err) o11y::LogError(ctx, "claim: could not hand back task on shutdown", err);
}

bool Claimer::IsTimedOut(const Context& ctx, bool handed_over) {
  if (handed_over || config_.idle_timeout <= Duration(0)) return false;
  if (config_.clock->Since(last_task_claim_) < config_.idle_timeout) return false;
  o11y::Log(ctx, "idle timeout reached, stopping",
            {o11y::Field("idle_timeout", config_.idle_timeout)});
  config_.cancel_context();
  return true;
}

void Claimer::BackOff(const Context& ctx, Duration d) {
  // Lacking only a unit, the claimer resumes as soon as a task gives one back: sleeping out the
  // whole back-off would leave that unit idle for up to 5 s, which with short tasks caps the
  // runner at one task per unit every 5 s. After an empty queue, an API failure or a disabled
  // claimer it waits the full back-off, so that an idle runner calls the API no more often
  // than before.
  if (lacked_unit_at_) {
    config_.channel->AwaitTaskComplete(ctx, *lacked_unit_at_, d, *config_.clock);
  } else {
    (void)SleepFor(ctx, d, *config_.clock);  // the loop notices the context's end itself
  }
}

void Claimer::RunConstraintCheck(const Context& ctx) {
  if (config_.checker) is_claiming_.store(config_.checker->MayClaim(ctx));
}

worker::Config ClaimLoop(std::shared_ptr<Claimer> claimer, const std::string& label, Clock* clock) {
  return {.loop_name = "claim: " + label,
          .back_off = std::make_shared<ConstantBackOff>(kClaimBackOff),
          .work_timeout = kClaimWorkTimeout,
          .work = [claimer](const Context& ctx) { return claimer->Claim(ctx); },
          .back_off_wait = [claimer](const Context& ctx, Duration d) { claimer->BackOff(ctx, d); },
          .clock = clock};
}

}  // namespace quillbay::service
