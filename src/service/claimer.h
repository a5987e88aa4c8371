// The claimer of one resource class: asks the runner API for a task while a capacity unit is
// free and hands each claimed task to a worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "checker/checker.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"
#include "common/worker/worker.h"
#include "runner/client.h"
#include "service/task_channel.h"

namespace quillbay::service {

struct ClaimerConfig {
  std::string label;
  std::shared_ptr<runner::Client> client;  // resource-class token
  ClientFactory new_task_client;           // for handing a claim back on shutdown
  std::string task_agent_override;
  TaskChannel* channel = nullptr;
  Duration idle_timeout{0};       // 0 or less: none
  bool single_task_mode = false;  // claiming stops after the first claim
  CancelFunc cancel_context;
  std::unique_ptr<checker::Checker> checker;  // may be null when checks are off
  Clock* clock = &Clock::Real();
};

// Claim runs on the claim loop's thread, RunConstraintCheck on the check loop's; the claiming
// switch between them is atomic.
class Claimer {
 public:
  explicit Claimer(ClaimerConfig config);
  // One claim attempt: success when a task was handed to a worker; ErrNoWork() when claiming
  // is switched off or stopped, no capacity unit is free or the API has no task; otherwise the
  // claim error (marked for back-off). Also applies the idle timeout.
  Error Claim(const Context& ctx);
  // One constraint check; switches claiming on or off.
  void RunConstraintCheck(const Context& ctx);
  bool IsClaiming() const { return is_claiming_.load(); }
  // Stops the process when no task was handed over for the idle timeout or longer.
  bool IsTimedOut(const Context& ctx, bool handed_over);
  // Waits out the claim loop's back-off of d after an attempt, or until ctx ends. After an
  // attempt that found no free unit, a task giving its unit back ends the wait early.
  void BackOff(const Context& ctx, Duration d);

 private:
  Error ClaimAndHandOver(const Context& ctx);
  void HandBack(const Context& ctx, const runner::TaskClaim& claim);

  ClaimerConfig config_;
  std::atomic<bool> is_claiming_{true};
  MonoTime last_task_claim_;  // touched only by the claim loop
  // Completions() read by the last attempt when it found no free unit; empty after any other
  // outcome. Touched only by the claim loop.
  std::optional<uint64_t> lacked_unit_at_;
};

// The claim loop of one claimer: claims again at once after a hand-over, otherwise backs off
// (Claimer::BackOff). The config shares ownership of the claimer.
worker::Config ClaimLoop(std::shared_ptr<Claimer> claimer, const std::string& label, Clock* clock);

}  // namespace quillbay::service
