/*
 * Turns a RetrySchedule into concrete waits and repeats an attempt function, sleeping on the given
 * Clock between tries. Each wait is scaled by a jitter draw, either from the caller or from a
 * seeded generator.
 */
#include "kube/retry.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "common/context.h"

namespace quillbay::k8s {

using std::chrono::milliseconds;

Duration RetrySchedule::Wait(int attempt, double random) const {
  // The exponent is clamped at zero, so attempt 1 (or lower) waits initial_wait. For
  // StandardAPIRetry, attempt 3 gives 10ms*5^2 = 250ms, and a draw of 1.0 gives 250*1.1 = 275ms.
  const double base =
      static_cast<double>(initial_wait.count()) * std::pow(factor, std::max(attempt - 1, 0));
  return Duration(std::llround(base * (1.0 + jitter * random)));
}

RetrySchedule StandardAPIRetry() {
  return {.max_attempts = 4, .initial_wait = milliseconds(10), .factor = 5.0, .jitter = 0.1};
}

RetrySchedule DeletionRetry() {
  return {.max_attempts = 5, .initial_wait = milliseconds(10), .factor = 1.0, .jitter = 0.1};
}

RetrySchedule ExecRetry() {
  return {.max_attempts = 7, .initial_wait = milliseconds(10), .factor = 5.0, .jitter = 0.1};
}

Error RetryOn(const std::function<Error()>& attempt,
              const std::function<bool(const Error&)>& retriable, const RetrySchedule& schedule,
              Clock& clock, std::function<double()> random) {
  if (!random) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device()());
    random = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
  for (int n = 1;; ++n) {
    Error err = attempt();
    // The exit checks come before the sleep, so no wait follows the last attempt.
    if (!err || !retriable(err) || n >= schedule.max_attempts) return err;
    // Background: the wait belongs to the retry, not to whoever may be cancelled meanwhile.
    Error slept = SleepFor(Context::Background(), schedule.Wait(n, random()), clock);
    (void)slept;  // a background context never ends
  }
}

}  // namespace quillbay::k8s
