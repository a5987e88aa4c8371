/*
 * Tests Context through its public functions only. Deadline tests run on a SimulatedClock, whose
 * Advance and SetWallTime move monotonic and wall time separately, so every expiry is
 * deterministic. Threaded tests end each context from the main thread and then join the workers,
 * so a Wait or SleepFor that never wakes would hang the test.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillbay {
namespace {

using namespace std::chrono_literals;

// Keys match by address, so these must be objects that live for the whole test, not temporaries.
const ContextKey<std::string> kName("test.name");
const ContextKey<int> kNumber("test.number");

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelEndsTheChildAndItsDescendantsNotTheParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // The grandchild sits under a value node, so this checks that cancellation passes through
  // WithValue to descendants.
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, kNumber, 1));
  cancel_child();
  EXPECT_EQ(child.Err(), Canceled());
  EXPECT_EQ(grandchild.Err(), Canceled());
  EXPECT_FALSE(parent.Err());
  cancel_child();  // harmless twice
  cancel_parent();
  EXPECT_EQ(parent.Err().Message(), "context canceled");
}

TEST(ContextTest, ChildOfAnEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_EQ(child.Err(), Canceled());
  bool called = false;
  // For a context that has already ended, AfterFunc calls fn at once on this thread, so called can
  // be read right after without synchronisation.
  child.AfterFunc([&] { called = true; });
  EXPECT_TRUE(called);
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceededOnTheClock) {
  SimulatedClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s, clock);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_EQ(*ctx.Deadline(), clock.Now() + 30s);
  // A later deadline below an earlier one keeps the earlier.
  auto [inner, cancel_inner] = WithTimeout(ctx, 1h, clock);
  EXPECT_EQ(inner.Deadline(), ctx.Deadline());
  // The deadline falls at exactly 30s: 29s leaves ctx active, and the next 1s ends both ctx and
  // inner.
  clock.Advance(29s);
  EXPECT_FALSE(ctx.Err());
  clock.Advance(1s);
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  EXPECT_EQ(inner.Err(), DeadlineExceeded());
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  EXPECT_TRUE(IsContextError(Wrap(ctx.Err(), "claim")));
  // A deadline already past ends at once.
  auto [past, cancel_past] = WithTimeout(Context::Background(), -1s, clock);
  EXPECT_EQ(past.Err(), DeadlineExceeded());
}

// On the monotonic reading, starting at 0: fresh ends at 5min; inner at 10min, its own timeout
// being less than outer's remaining 1h; until at 20min, the distance given at creation; outer at
// 60min. The wall steps of +24h, -48h and +1h shift none of these, so the Advance totals of 5, 10,
// 20, 59 and 60 minutes line up with them.
TEST(ContextTest, WallClockStepsNeitherHastenNorDelayTimeouts) {
  SimulatedClock clock;
  auto [outer, cancel_outer] = WithTimeout(Context::Background(), 1h, clock);
  clock.SetWallTime(clock.Now() + 24h);  // a VM resume
  // Shorter than what is left of the outer timeout, whatever the wall clock now says.
  auto [inner, cancel_inner] = WithTimeout(outer, 10min, clock);
  clock.SetWallTime(clock.Now() - 48h);  // NTP corrects far back
  auto [fresh, cancel_fresh] = WithTimeout(Context::Background(), 5min, clock);
  // An explicit wall deadline is a distance from the wall time it was given at.
  auto [until, cancel_until] = WithDeadline(Context::Background(), clock.Now() + 20min, clock);
  clock.SetWallTime(clock.Now() + 1h);

  clock.Advance(5min);
  EXPECT_EQ(fresh.Err(), DeadlineExceeded());
  EXPECT_FALSE(inner.Err());
  clock.Advance(5min);
  EXPECT_EQ(inner.Err(), DeadlineExceeded());
  EXPECT_FALSE(outer.Err());
  clock.Advance(10min);
  EXPECT_EQ(until.Err(), DeadlineExceeded());
  clock.Advance(39min);
  EXPECT_FALSE(outer.Err());
  clock.Advance(1min);
  EXPECT_EQ(outer.Err(), DeadlineExceeded());
}

TEST(ContextTest, ValuesAreInheritedAndShadowed) {
  Context ctx = WithValue(Context::Background(), kName, std::string("outer"));
  auto [child, cancel] = WithCancel(WithValue(ctx, kNumber, 7));
  Context shadow = WithValue(child, kName, std::string("inner"));
  EXPECT_EQ(*child.Value(kName), "outer");
  EXPECT_EQ(*shadow.Value(kName), "inner");
  EXPECT_EQ(*shadow.Value(kNumber), 7);
  // Values go only downward: ctx is the parent of the node that holds kNumber, so it finds
  // nothing.
  EXPECT_EQ(ctx.Value(kNumber), nullptr);
}

TEST(ContextTest, DetachedKeepsValuesButNotCancellationOrDeadline) {
  SimulatedClock clock;
  auto [ctx, cancel] = WithTimeout(WithValue(Context::Background(), kNumber, 3), 1s, clock);
  Context detached = Detached(ctx);
  cancel();
  EXPECT_TRUE(ctx.Err());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_EQ(*detached.Value(kNumber), 3);
  // Cancelling ctx above reaches neither the detached context nor the children derived from it.
  auto [child, cancel_child] = WithCancel(detached);
  EXPECT_FALSE(child.Err());
}

TEST(ContextTest, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0, stopped_calls = 0;
  ctx.AfterFunc([&] { ++calls; });
  AfterFuncHandle handle = ctx.AfterFunc([&] { ++stopped_calls; });
  // Stop reports true only while the call is still pending; the second Stop has nothing left to
  // prevent.
  EXPECT_TRUE(handle.Stop());
  EXPECT_FALSE(handle.Stop());
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stopped_calls, 0);
  EXPECT_FALSE(Context::Background().AfterFunc([&] { ++calls; }).Stop());
}

TEST(ContextTest, SleepForEndsEarlyWhenTheContextEnds) {
  SimulatedClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error slept;
  std::thread sleeper([&, ctx = ctx] { slept = SleepFor(ctx, 1h, clock); });
  // Waiting for one timer on the clock puts the cancel after SleepFor has begun its wait, so the
  // test covers ending a sleep that is in progress.
  ASSERT_TRUE(clock.AwaitTimers(1));
  cancel();
  sleeper.join();
  EXPECT_EQ(slept, Canceled());

  std::thread full([&] { slept = SleepFor(Context::Background(), 10s, clock); });
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(10s);
  full.join();
  EXPECT_FALSE(slept);
}

TEST(ContextTest, WaitWakesEveryWaiterOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, ctx = ctx] {
      ctx.Wait();
      ++woken;
    });
  }
  // Some waiters may start only after this cancel; Wait on an ended context returns, so all four
  // still count.
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
}

TEST(ContextTest, ConcurrentDeriveCancelAndDrop) {
  // Children created, cancelled and dropped while the parent is cancelled from another thread.
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    std::atomic<int> ended = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, parent = parent] {
        for (int j = 0; j < 20; ++j) {
          auto [child, cancel] = WithTimeout(parent, 1h);
          child.AfterFunc([&] { ++ended; });
          if (j % 2 == 0) cancel();
        }
      });
    }
    cancel_parent();
    for (auto& t : threads) t.join();
    // Each thread cancels its ten even-numbered children itself, giving at least 4 × 10 = 40
    // AfterFunc calls. Odd children end only through the parent and may be dropped before it ends,
    // so their count varies.
    EXPECT_GE(ended.load(), 40);
    EXPECT_TRUE(parent.Err());
  }
}

}  // namespace
}  // namespace quillbay
