#include <chrono>

#include "common/o11y/o11y.h"
#include "common/worker/worker.h"
#include "service/task_service.h"

namespace quillbay::service {
namespace {

constexpr Duration kClaimTimeout = std::chrono::seconds(30);
// Bounds the hand-back of a claim nobody can take, so that it never holds up the exit.
constexpr Duration kHandBackTimeout = std::chrono::seconds(30);

// "no work": a warning that also asks the loop to back off.
class NoWorkError final : public ErrorNode {
 public:
  std::string Message() const override { return "no work"; }
  bool Is(const Error& target) const override {
    return target == worker::ShouldBackOffError() || target == o11y::WarningMarker();
  }
};

// A claim failure: keeps the cause's text and asks the loop to back off.
class BackOffError final : public ErrorNode {
 public:
  explicit BackOffError(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<Error> Causes() const override { return {cause_}; }
  bool Is(const Error& target) const override { return target == worker::ShouldBackOffError(); }

 private:
  Error cause_;
};

}  // namespace

const Error& ErrNoWork() {
  static const Error err = Error::Make<NoWorkError>();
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
  if (!is_claiming_.load()) {
    o11y::Log(ctx, "claimer disabled by validation checks", {o11y::Field("label", config_.label)});
    return ErrNoWork();
  }
  // A claim is attempted only with capacity to start it.
  if (!config_.channel->Sem().TryAcquire()) return ErrNoWork();
  bool handed = false;
  struct Release {
    TaskChannel* channel;
    bool& handed;
    ~Release() {
      if (!handed) channel->TaskComplete();
    }
  } release{config_.channel, handed};

  auto [span_ctx, span] = o11y::StartSpan(ctx, "claim");
  Error result;
  {
    auto [claim_ctx, cancel] = WithTimeout(span_ctx, kClaimTimeout, *config_.clock);
    Result<runner::TaskClaim> claim = config_.client->ClaimTask(claim_ctx);
    cancel();
    if (!claim.ok()) {
      result = claim.error() == runner::ErrNoTaskClaimed()
                   ? ErrNoWork()
                   : Error::Make<BackOffError>(Wrap(claim.error(), "claim"));
    } else {
      o11y::AddField(span_ctx, "resource_class", claim->resource_class);
      if (!config_.task_agent_override.empty()) {
        o11y::Log(span_ctx, "overriding task-agent",
                  {o11y::Field("claim", claim->agent_version),
                   o11y::Field("override", config_.task_agent_override)});
        claim->agent_version = config_.task_agent_override;
      }
      last_task_claim_ = config_.clock->Monotonic();
      WorkItem item{*claim, config_.label};
      if (Error err = config_.channel->Tasks().Send(ctx, std::move(item))) {
        // No worker will take it: the workers are stopping.
        HandBack(span_ctx, *claim);
        result = Wrap(err, "hand over claimed task");
      } else {
        handed = true;
      }
    }
  }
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

void Claimer::Check(const Context& ctx) {
  if (config_.checker) is_claiming_.store(config_.checker->Check(ctx));
}

}  // namespace quillbay::service
