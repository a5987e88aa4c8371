/*
 * Holds the channel's out-of-line parts: the shared closed error, the per-case closed message, a
 * fatal stop, and Select's random starting index.
 */
#include "common/chan.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace quillbay {

const Error& ChanClosed() {
  static const Error err = Error::New("channel closed");
  return err;
}

std::string ChanClosedCase::Message() const {
  return fmt::format("channel closed (select case {})", index_);
}

namespace sync_internal {

void Fatal(std::string_view message) {
  // Flushed before abort so the message is not lost.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

size_t RandomStart(size_t n) {
  if (n <= 1) return 0;
  // One generator per thread, seeded from a hash of the thread id, so no lock is needed.
  thread_local std::minstd_rand random(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  return random() % n;
}

}  // namespace sync_internal

}  // namespace quillbay
