/*
 * Tests for WaitGroup, TaskGroup and Semaphore. Tests that involve several threads spin with
 * AwaitTrue until the object under test reports the state they need, such as a number of waiters,
 * before going on. This fixes the order between threads without sleeps. Each test joins every
 * thread it starts before it ends, because the lambdas capture locals by reference.
 */
#include "common/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillbay {
namespace {

// Yields in a loop until cond holds. There is no timeout, so a condition that never becomes true
// hangs the test instead of failing it.
void AwaitTrue(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::yield();
}

TEST(WaitGroupTest, WaitReturnsWhenCountReachesZero) {
  WaitGroup wg;
  wg.Wait();  // zero: at once
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  // Add runs before any thread starts, so Wait cannot see a zero count while a thread has yet to
  // call Done.
  wg.Add(3);
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  // Each thread increments finished before its Done, so once Wait returns all three increments are
  // visible.
  EXPECT_EQ(finished, 3);
  for (auto& t : threads) t.join();
}

TEST(WaitGroupTest, WaitWithContextGivesUpWithoutChangingTheCount) {
  WaitGroup wg;
  wg.Add(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error err;
  // The init-capture copies the structured binding into the lambda. Whether the waiter is already
  // blocked or sees the cancellation first, Wait returns Canceled.
  std::thread waiter([&, ctx = ctx] { err = wg.Wait(ctx); });
  cancel();
  waiter.join();
  EXPECT_EQ(err, Canceled());
  // Another waiter is still released by the last Done.
  std::thread other([&] { EXPECT_FALSE(wg.Wait(Context::Background())); });
  // The cancelled Wait left the count at 1, so this single Done brings it to zero and releases
  // other.
  wg.Done();
  other.join();
}

TEST(TaskGroupTest, FirstErrorCancelsTheOthersAndIsReturned) {
  const Error boom = Error::New("boom");
  std::atomic<int> saw_cancel{0};
  TaskGroup group(Context::Background());
  for (int i = 0; i < 3; ++i) {
    group.Go([&](const Context& ctx) {
      // All three members block here until the group's context is cancelled, which only the
      // failing member below triggers.
      ctx.Wait();
      ++saw_cancel;
      return Wrap(ctx.Err(), "member");  // a later error: must not replace the first
    });
  }
  group.Go([&](const Context&) { return boom; });
  // Wait joins all four members, so saw_cancel is final when checked. boom came first; the wrapped
  // Canceled errors the others return later do not replace it.
  EXPECT_EQ(group.Wait(), boom);
  EXPECT_EQ(saw_cancel, 3);
}

TEST(TaskGroupTest, SuccessJoinsMembersStartedByMembersAndEndsTheContext) {
  std::atomic<int> runs{0};
  TaskGroup group(Context::Background());
  group.Go([&](const Context&) {
    // A member started by another member, possibly after Wait has begun; Wait must join it too.
    group.Go([&](const Context& ctx) {
      ++runs;
      return ctx.Err();  // still running: the group has not failed
    });
    ++runs;
    return Error();
  });
  // runs reaches 2 only if the nested member was joined. The context is cancelled after Wait even
  // when every member succeeded.
  EXPECT_FALSE(group.Wait());
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(group.context().Err(), Canceled());
}

TEST(TaskGroupTest, ExceptionFailsTheGroup) {
  TaskGroup group(Context::Background());
  // The exception becomes an error whose message adds this prefix to the what() text.
  group.Go([](const Context&) -> Error { throw std::runtime_error("bad input"); });
  EXPECT_EQ(group.Wait().Message(), "task group member threw: bad input");
}

TEST(TaskGroupTest, DestructorCancelsAndJoins) {
  std::atomic<bool> saw_cancel{false};
  {
    TaskGroup group(Context::Background());
    // This member returns only once its context is cancelled, so the scope can end only if the
    // destructor cancels; saw_cancel is set afterwards because the destructor joins.
    group.Go([&](const Context& ctx) {
      ctx.Wait();
      saw_cancel = true;
      return Error();
    });
  }
  EXPECT_TRUE(saw_cancel);
}

TEST(SemaphoreTest, TryAcquireTakesOnlyWhatIsFree) {
  Semaphore sem(3);
  struct Step {
    enum { kTry, kRelease } op;
    int64_t n;
    bool ok;  // for kTry
    int64_t in_use;
  };
  // Traced with capacity 3: take 2 (2 in use); 2 more does not fit (2+2>3); 1 fits (3); another 1
  // does not; release 3 (0); 4 fails even with all units free, since it exceeds the capacity; 3
  // fills the semaphore.
  const Step steps[] = {
      {Step::kTry, 2, true, 2},  {Step::kTry, 2, false, 2},    {Step::kTry, 1, true, 3},
      {Step::kTry, 1, false, 3}, {Step::kRelease, 3, true, 0}, {Step::kTry, 4, false, 0},
      {Step::kTry, 3, true, 3},
  };
  for (const Step& s : steps) {
    if (s.op == Step::kTry) {
      EXPECT_EQ(sem.TryAcquire(s.n), s.ok) << "n=" << s.n;
    } else {
      sem.Release(s.n);
    }
    EXPECT_EQ(sem.InUse(), s.in_use);
  }
}

TEST(SemaphoreTest, AcquireFailsAtOnceWhenItCannotSucceed) {
  Semaphore sem(2);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is cancelled before the call, so Acquire returns its error and takes nothing.
  cancel();
  EXPECT_EQ(sem.Acquire(ctx), Canceled());
  // A set Error tests true. 3 is above the capacity of 2, so Acquire fails at once instead of
  // blocking forever.
  EXPECT_TRUE(sem.Acquire(Context::Background(), 3));  // more than the capacity
  EXPECT_EQ(sem.InUse(), 0);
}

// Waiters are served in order; when the head gives up, those behind it get their turn.
TEST(SemaphoreTest, CancelledHeadLetsSmallerWaitersThrough) {
  Semaphore sem(3);
  // Leaves one of three units free, so the head's request for 3 has to wait.
  ASSERT_TRUE(sem.TryAcquire(2));
  auto [head_ctx, cancel_head] = WithCancel(Context::Background());
  Error head_err, second_err;
  std::thread head([&, ctx = head_ctx] { head_err = sem.Acquire(ctx, 3); });
  // Waits until the head is queued before starting second, which fixes the queue order as head,
  // then second.
  AwaitTrue([&] { return sem.Waiting() == 1; });
  std::thread second([&] { second_err = sem.Acquire(Context::Background(), 1); });
  AwaitTrue([&] { return sem.Waiting() == 2; });
  EXPECT_FALSE(sem.TryAcquire(1)) << "a unit is free, but waiters come first";

  // When the cancelled head leaves the queue, second's request for 1 fits in the free unit and is
  // granted, so 2+1=3 units are in use.
  cancel_head();
  head.join();
  second.join();
  EXPECT_EQ(head_err, Canceled());
  EXPECT_FALSE(second_err);
  EXPECT_EQ(sem.InUse(), 3);
  EXPECT_EQ(sem.Waiting(), 0u);

  // One Release can return units taken by different calls: 3 covers the first 2 and second's 1.
  sem.Release(3);
  EXPECT_TRUE(sem.TryAcquire(3));
}

TEST(SemaphoreDeathTest, ReleasingMoreThanHeldStops) {
  // The threadsafe style re-executes the test binary for the death check, so the check does not
  // depend on the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Semaphore sem(2);
  ASSERT_TRUE(sem.TryAcquire(1));
  // One unit is held and two are released, so the process must stop with a message matching this
  // pattern.
  EXPECT_DEATH(sem.Release(2), "released more than held");
}

}  // namespace
}  // namespace quillbay
