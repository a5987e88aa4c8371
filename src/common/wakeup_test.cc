#include "common/wakeup.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace quillbay {
namespace {

using namespace std::chrono_literals;

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakeupFdTest, ContextEndAndWakeMakeItReadableUntilDrained) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto wake = WakeupFd::Open(ctx);
  ASSERT_TRUE(wake.ok()) << wake.error().Message();
  int fd = (*wake)->fd();
  EXPECT_FALSE(Readable(fd));
  cancel();
  EXPECT_TRUE(Readable(fd));
  (*wake)->Drain();
  EXPECT_FALSE(Readable(fd));  // a drained descriptor does not wake a poll loop again
  (*wake)->Drain();            // nothing to take: no block, no failure
  (*wake)->Wake();
  (*wake)->Wake();
  EXPECT_TRUE(Readable(fd));
  (*wake)->Drain();  // one drain takes every wake
  EXPECT_FALSE(Readable(fd));

  auto ended = WakeupFd::Open(ctx);  // a context that has already ended
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(Readable((*ended)->fd()));
  auto never = WakeupFd::Open(Context::Background());
  ASSERT_TRUE(never.ok());
  EXPECT_FALSE(Readable((*never)->fd()));
}

TEST(WakeupFdTest, DisarmedDescriptorIsNotWokenByTheContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto wake = WakeupFd::Open(ctx);
  ASSERT_TRUE(wake.ok());
  (*wake)->Disarm();
  (*wake)->Disarm();
  cancel();
  EXPECT_FALSE(Readable((*wake)->fd()));
}

// The context's end racing with the wait's end must never write into the descriptor number
// after it was closed: the next file opened gets that number.
TEST(WakeupFdTest, ContextEndRacingWithCloseNeverWritesIntoAReusedDescriptor) {
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto wake = WakeupFd::Open(ctx);
    ASSERT_TRUE(wake.ok());
    const int number = (*wake)->fd();
    std::atomic<bool> go = false;
    std::thread canceller([&, cancel = cancel] {
      while (!go.load()) {
      }
      cancel();
    });
    go = true;
    wake->reset();  // disarm and close while the context may be ending
    int reused = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(reused, 0);
    canceller.join();
    EXPECT_FALSE(number == reused && Readable(reused)) << "iteration " << i;
    close(reused);
    if (HasFailure()) break;
  }
}

TEST(OnContextEndTest, CallsOnceAndNeverAfterDisarm) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  OnContextEnd on_end(ctx, [&] { ++calls; });
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);

  auto [ctx2, cancel2] = WithCancel(Context::Background());
  int late = 0;
  {
    OnContextEnd disarmed(ctx2, [&] { ++late; });
  }
  cancel2();
  EXPECT_EQ(late, 0);

  int at_once = 0;
  OnContextEnd ended(ctx, [&] { ++at_once; });  // ctx has ended: called on this thread
  EXPECT_EQ(at_once, 1);
}

TEST(OnContextEndTest, DisarmWaitsForARunningCall) {
  for (int i = 0; i < 20; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> started = false, finished = false;
    auto on_end = std::make_unique<OnContextEnd>(ctx, [&] {
      started = true;
      std::this_thread::sleep_for(2ms);  // widens the window a non-waiting Disarm would miss
      finished = true;
    });
    std::thread canceller([&, cancel = cancel] { cancel(); });
    while (!started) std::this_thread::yield();
    on_end->Disarm();
    EXPECT_TRUE(finished) << "iteration " << i;  // captures may be freed once Disarm returns
    canceller.join();
  }
}

}  // namespace
}  // namespace quillbay
