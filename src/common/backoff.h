// Back-off policies (how long to wait before the next attempt) and Retry, which runs an
// operation until it succeeds, fails for good, or the policy or the context says stop.
//
//   ExponentialBackOff backoff;                  // 50ms, x1.5 each time, +-50%, at most 60s
//   Error err = Retry(ctx, backoff, clock, [&] { return Call(ctx); });
//
// A BackOff instance belongs to one retry loop at a time; it is not thread-safe.
#pragma once

#include <chrono>
#include <functional>

#include "common/clock.h"
#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"

namespace quillbay {

class BackOff {
 public:
  // What NextBackOff returns for "no more attempts"; any negative value means the same.
  static constexpr Duration kStop = Duration(-1);

  virtual ~BackOff() = default;
  // The wait before the next attempt, or kStop.
  virtual Duration NextBackOff() = 0;
  // Starts over, as for a new series of attempts.
  virtual void Reset() = 0;
};

// The same interval every time; never stops.
class ConstantBackOff final : public BackOff {
 public:
  explicit ConstantBackOff(Duration interval) : interval_(interval) {}
  Duration NextBackOff() override { return interval_; }
  void Reset() override {}

 private:
  Duration interval_;
};

// Settings of ExponentialBackOff; the defaults are the HTTP client's.
struct ExponentialBackOffOptions {
  Duration initial_interval = std::chrono::milliseconds(50);
  double randomization_factor = 0.5;  // in [0, 1]
  double multiplier = 1.5;            // >= 1
  Duration max_interval = std::chrono::seconds(60);
  Duration max_elapsed_time = Duration(0);
};

// Intervals that grow by a multiplier up to a cap, each randomized around its nominal value,
// until a total elapsed time runs out. The nominal interval c starts at initial_interval; each
// call draws uniformly from [c*(1-f), c*(1+f)] (f = randomization_factor), then sets c to
// c*multiplier, or to exactly max_interval once c >= max_interval/multiplier. NextBackOff
// returns kStop when the time since Reset plus the drawn interval would exceed
// max_elapsed_time (0: never stop for time).
class ExponentialBackOff final : public BackOff {
 public:
  using Options = ExponentialBackOffOptions;
  // Uniform in [0, 1).
  using RandomSource = std::function<double()>;

  // Measures elapsed time on clock, which must outlive this object. An empty random source
  // means a private generator seeded from std::random_device.
  explicit ExponentialBackOff(Options options = {}, Clock& clock = Clock::Real(),
                              RandomSource random = nullptr);

  Duration NextBackOff() override;
  void Reset() override;

  // The nominal interval of the next call.
  Duration CurrentInterval() const { return current_; }
  // Time since construction or the last Reset, on the clock's monotonic reading.
  Duration Elapsed() const { return clock_.Since(start_); }

 private:
  Options options_;
  Clock& clock_;
  RandomSource random_;
  Duration current_;
  MonoTime start_;
};

// Marks err as not worth retrying: Retry returns at once. Success stays success.
Error Permanent(const Error& err);
// True when err is, or wraps, an error marked by Permanent.
bool IsPermanent(const Error& err);

// Runs op until it succeeds, resetting backoff first and waiting NextBackOff() on clock
// between attempts. Returns success; or the error marked by Permanent (unmarked, when op
// returned the mark itself); or op's last error when backoff says stop; or ctx's error when
// ctx ends before an attempt or during a wait. notify, when set, is called before each wait
// with op's error and the wait.
Error Retry(const Context& ctx, BackOff& backoff, Clock& clock, const std::function<Error()>& op,
            const std::function<void(const Error&, Duration)>& notify = nullptr);

}  // namespace quillbay
