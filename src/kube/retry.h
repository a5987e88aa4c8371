// Retry schedules for Kubernetes API calls. A schedule allows a number of attempts; between
// them it waits initial, initial*factor, initial*factor^2, ..., each lengthened by a random
// part of up to `jitter` of itself. The waits run on a Clock and are not cut short by any
// cancellation: a call that the server asked us to repeat is repeated.
//
//   Error err = RetryOn([&] { return api.DeletePod(ctx, name); }, IsRetriable, DeletionRetry(),
//                       clock);
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/clock.h"
#include "common/duration.h"
#include "common/errors.h"

namespace quillbay::k8s {

struct RetrySchedule {
  int max_attempts = 1;  // the first attempt included
  Duration initial_wait{0};
  double factor = 1.0;
  double jitter = 0.0;  // each wait is lengthened by up to this fraction of itself

  // The wait after attempt number `attempt` (1-based), given a draw in [0, 1].
  Duration Wait(int attempt, double random) const;
};

// Most REST calls: 4 attempts, waits of 10ms, 50ms, 250ms, each +0-10%.
RetrySchedule StandardAPIRetry();
// Deletions: 5 attempts, 4 waits of 10ms, each +0-10%.
RetrySchedule DeletionRetry();
// Exec calls: 7 attempts, waits of 10ms, 50ms, 250ms, 1.25s, 6.25s, 31.25s, each +0-10%.
RetrySchedule ExecRetry();

// Runs attempt until it succeeds, returns an error retriable rejects (at once), or the
// schedule's attempts are used up (then the last error). Sleeps on clock between attempts.
// random gives draws in [0, 1) for the jitter; empty means a private generator.
Error RetryOn(const std::function<Error()>& attempt,
              const std::function<bool(const Error&)>& retriable, const RetrySchedule& schedule,
              Clock& clock, std::function<double()> random = nullptr);

namespace retry_internal {
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace retry_internal

// RetryOn for an attempt that gives a value: the first successful Result, or the last error
// under the same rules.
template <typename F>
requires retry_internal::IsResult<std::invoke_result_t<F&>>::value std::invoke_result_t<F&> RetryOn(
    F&& attempt, const std::function<bool(const Error&)>& retriable, const RetrySchedule& schedule,
    Clock& clock, std::function<double()> random = nullptr) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> last;
  Error err = RetryOn(
      [&]() -> Error {
        last.emplace(attempt());
        return last->ok() ? Error() : last->error();
      },
      retriable, schedule, clock, std::move(random));
  (void)err;  // last holds the same outcome
  return std::move(*last);
}

}  // namespace quillbay::k8s
