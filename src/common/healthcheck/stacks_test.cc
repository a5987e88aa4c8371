#include "common/healthcheck/stacks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace quillbay::healthcheck {
namespace {

using namespace std::chrono_literals;

// Kept out of line so that it has a frame of its own to find by name. It sleeps rather than
// waiting on a future: ThreadSanitizer delivers signals in intercepted blocking calls only,
// and a future waits in a bare futex call.
__attribute__((noinline)) void ParkedInAKnownFunction(std::atomic<long>& tid,
                                                      const std::atomic<bool>& release) {
  tid = syscall(SYS_gettid);
  while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  asm volatile("");  // not a tail call
}

const ThreadStack* Find(const std::vector<ThreadStack>& stacks, long tid) {
  for (const auto& t : stacks) {
    if (t.tid == tid) return &t;
  }
  return nullptr;
}

bool HasFrame(const ThreadStack& t, const std::string& name) {
  for (uintptr_t pc : t.frames) {
    if (Symbolize(pc).find(name) != std::string::npos) return true;
  }
  return false;
}

TEST(ThreadStacksTest, EachThreadGivesItsOwnStack) {
  std::atomic<bool> release{false};
  std::atomic<long> parked{0};
  std::thread t([&] { ParkedInAKnownFunction(parked, release); });
  while (parked == 0) std::this_thread::sleep_for(1ms);

  auto stacks = CaptureThreadStacks(1s);
  release = true;
  t.join();

  const ThreadStack* other = Find(stacks, parked);
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(other->answered);
  EXPECT_TRUE(HasFrame(*other, "ParkedInAKnownFunction"));
  EXPECT_FALSE(HasFrame(*other, "CaptureThreadStacks"));

  const ThreadStack* self = Find(stacks, syscall(SYS_gettid));
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(self->answered);
  EXPECT_TRUE(HasFrame(*self, "CaptureThreadStacks"));
  EXPECT_FALSE(HasFrame(*self, "ParkedInAKnownFunction"));
}

// A thread that blocks every signal is listed without a stack; its late handler, once it
// unblocks, must not spoil the next capture.
TEST(ThreadStacksTest, AThreadThatDoesNotAnswerIsListedWithoutAStack) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<long> deaf{0};
  std::thread t([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    deaf = syscall(SYS_gettid);
    released.wait();
    pthread_sigmask(SIG_UNBLOCK, &all, nullptr);  // the pending signal arrives now
    std::this_thread::sleep_for(50ms);
  });
  while (deaf == 0) std::this_thread::sleep_for(1ms);

  auto first = CaptureThreadStacks(50ms);
  const ThreadStack* listed = Find(first, deaf);
  ASSERT_NE(listed, nullptr);
  EXPECT_FALSE(listed->answered);
  EXPECT_TRUE(listed->frames.empty());

  release.set_value();
  auto second = CaptureThreadStacks(1s);
  t.join();
  const ThreadStack* self = Find(second, syscall(SYS_gettid));
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(HasFrame(*self, "CaptureThreadStacks"));
}

}  // namespace
}  // namespace quillbay::healthcheck
