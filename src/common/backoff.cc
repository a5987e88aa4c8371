/*
 * Implements the randomized exponential back-off, a permanent-error mark kept as an error kind,
 * and Retry, which alternates attempts with waits asked of a BackOff and slept on the given clock.
 * Retry resets the back-off first, so elapsed time counts from the Retry call.
 */
#include "common/backoff.h"

#include <memory>
#include <random>

namespace quillbay {

ExponentialBackOff::ExponentialBackOff(Options options, Clock& clock, RandomSource random)
    : options_(options), clock_(clock), random_(std::move(random)) {
  if (!random_) {
    // The engine sits behind a shared_ptr, so every copy of the random source draws from one
    // generator state.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device()());
    random_ = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
  Reset();
}

void ExponentialBackOff::Reset() {
  current_ = options_.initial_interval;
  start_ = clock_.Monotonic();
}

Duration ExponentialBackOff::NextBackOff() {
  const Duration elapsed = Elapsed();
  const double c = static_cast<double>(current_.count());
  const double delta = options_.randomization_factor * c;
  Duration next = current_;
  if (delta != 0) {
    // Uniform over the whole nanoseconds from c-delta to c+delta, both included.
    const double low = c - delta, high = c + delta;
    // Example: c = 100ms and factor 0.5 give low = 50ms; a draw of 0 yields 50ms, and a draw of
    // 0.5 yields 100ms plus half a nanosecond, truncated to 100ms.
    next = Duration(static_cast<Duration::rep>(low + random_() * (high - low + 1)));
  }

  const double max = static_cast<double>(options_.max_interval.count());
  // Compared by division, so c*multiplier is never formed past the cap: c = 800ms, multiplier 2
  // and max 1000ms give 800 >= 500, so current_ becomes exactly 1000ms.
  if (c >= max / options_.multiplier) {
    current_ = options_.max_interval;
  } else {
    current_ = Duration(static_cast<Duration::rep>(c * options_.multiplier));
  }

  // Elapsed was read before the draw, and current_ has already grown even when this returns kStop.
  if (options_.max_elapsed_time != Duration(0) && elapsed + next > options_.max_elapsed_time) {
    return kStop;
  }
  return next;
}

namespace {

const Error& PermanentKind() {
  static const Error kind = Error::New("permanent");
  return kind;
}

}  // namespace

Error Permanent(const Error& err) {
  if (!err) return err;
  return WithKind(err, PermanentKind());
}

bool IsPermanent(const Error& err) { return Is(err, PermanentKind()); }

Error Retry(const Context& ctx, BackOff& backoff, Clock& clock, const std::function<Error()>& op,
            const std::function<void(const Error&, Duration)>& notify) {
  backoff.Reset();
  for (;;) {
    if (Error err = ctx.Err()) return err;
    Error err = op();
    if (!err) return err;
    if (IsPermanent(err)) {
      // Only a mark on the outermost error is stripped; a mark deeper in a wrapped chain leaves
      // err returned as it is.
      return HasKind(err, PermanentKind()) ? WithoutKind(err) : err;
    }
    const Duration wait = backoff.NextBackOff();
    // Any negative wait means stop, and op's last error is returned.
    if (wait < Duration(0)) return err;
    if (notify) notify(err, wait);
    if (Error ended = SleepFor(ctx, wait, clock)) return ended;
  }
}

}  // namespace quillbay
