#include "common/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quillbay {
namespace {

using std::chrono::seconds;

// Waits (in real time, without a limit of its own) until cond holds: for reaching a state
// that another thread gets to, such as being blocked on a channel.
void AwaitTrue(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::yield();
}

TEST(ChanTest, HandOverSenderReturnsOnlyOnceTheValueIsTaken) {
  Chan<int> ch;
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver is waiting";
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_FALSE(ch.Send(Context::Background(), 7));
    returned = true;
  });
  std::optional<int> got;
  while (!(got = ch.TryReceive())) {
    EXPECT_FALSE(returned) << "Send returned before anyone took the value";
    std::this_thread::yield();
  }
  sender.join();
  EXPECT_EQ(*got, 7);

  // And the other way round: TrySend succeeds once a receiver is blocked.
  std::thread receiver([&] {
    Result<int> r = ch.Receive(Context::Background());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 8);
  });
  AwaitTrue([&] { return ch.WaitingReceivers() == 1; });
  EXPECT_TRUE(ch.TrySend(8));
  receiver.join();
}

// A claimed task must go back to the server when no worker takes it: the sender that gives
// up must still own the value, and nobody may receive it afterwards.
TEST(ChanTest, HandOverSenderWhoseContextEndsKeepsTheValue) {
  SimulatedClock clock;
  Chan<std::unique_ptr<int>> ch;
  auto task = std::make_unique<int>(1);
  Error err;
  std::thread sender([&] {
    auto [ctx, cancel] = WithTimeout(Context::Background(), seconds(1), clock);
    err = ch.Send(ctx, std::move(task));
  });
  AwaitTrue([&] { return ch.WaitingSenders() == 1; });
  clock.Advance(seconds(1));
  sender.join();
  EXPECT_TRUE(Is(err, DeadlineExceeded())) << err.Message();
  ASSERT_NE(task, nullptr) << "the value was moved although nobody took it";
  EXPECT_EQ(*task, 1);
  EXPECT_FALSE(ch.TryReceive());

  std::thread next([&] { EXPECT_FALSE(ch.Send(Context::Background(), std::make_unique<int>(2))); });
  Result<std::unique_ptr<int>> got = ch.Receive(Context::Background());
  next.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, 2);
}

TEST(ChanTest, BoundedQueueBlocksWhenFullAndKeepsOrder) {
  Chan<int> ch(2);
  EXPECT_FALSE(ch.TryReceive());
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3)) << "full";
  EXPECT_EQ(ch.Len(), 2u);

  // A sender that gives up while the queue is full leaves no trace in it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error gave_up;
  std::thread quitter([&, ctx = ctx] { gave_up = ch.Send(ctx, 9); });
  AwaitTrue([&] { return ch.WaitingSenders() == 1; });
  cancel();
  quitter.join();
  EXPECT_TRUE(Is(gave_up, Canceled()));

  // A blocked sender's value enters the queue, behind the others, as soon as a slot frees.
  std::thread sender([&] { EXPECT_FALSE(ch.Send(Context::Background(), 3)); });
  AwaitTrue([&] { return ch.WaitingSenders() == 1; });
  EXPECT_EQ(ch.TryReceive(), 1);
  sender.join();
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.TryReceive(), 3);
  EXPECT_FALSE(ch.TryReceive());
}

TEST(ChanTest, CloseDrainsQueueThenReportsClosed) {
  Chan<int> ch(3);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  ch.Close();
  ch.Close();  // harmless
  EXPECT_TRUE(Is(ch.Send(Context::Background(), 3), ChanClosed()));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(*ch.Receive(Context::Background()), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  Result<int> after = ch.Receive(Context::Background());
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), ChanClosed());
  EXPECT_FALSE(ch.TryReceive());
}

class CloseWakesBlockedTest : public ::testing::TestWithParam<size_t> {};

TEST_P(CloseWakesBlockedTest, BlockedSendersAndReceiversGetClosed) {
  {
    Chan<int> full(GetParam());
    for (size_t i = 0; i < GetParam(); ++i) ASSERT_TRUE(full.TrySend(0));
    Error err;
    std::thread sender([&] { err = full.Send(Context::Background(), 1); });
    AwaitTrue([&] { return full.WaitingSenders() == 1; });
    full.Close();
    sender.join();
    EXPECT_EQ(err, ChanClosed());
    for (size_t i = 0; i < GetParam(); ++i) EXPECT_EQ(full.TryReceive(), 0);
    EXPECT_FALSE(full.TryReceive()) << "the refused value must not be queued";
  }
  {
    Chan<int> empty(GetParam());
    Error err;
    std::thread receiver([&] { err = empty.Receive(Context::Background()).error(); });
    AwaitTrue([&] { return empty.WaitingReceivers() == 1; });
    empty.Close();
    receiver.join();
    EXPECT_EQ(err, ChanClosed());
  }
}

INSTANTIATE_TEST_SUITE_P(Capacities, CloseWakesBlockedTest, ::testing::Values(0, 2));

// Select over a hand-over of ints, a queue of strings, the context and a 5s timer; each case
// acts once Select is blocked with every case armed.
TEST(SelectTest, ReportsTheCaseThatFiredAndHandsItsValue) {
  struct Rig {
    SimulatedClock clock;
    Chan<int> numbers;
    Chan<std::string> texts{1};
    std::pair<Context, CancelFunc> ctx = WithCancel(Context::Background());
  };
  struct Case {
    const char* name;
    std::function<void(Rig&)> act;
    std::optional<size_t> index;  // else: the error
    Error error;
  };
  const Case cases[] = {
      {"hand-over", [](Rig& r) { ASSERT_TRUE(r.numbers.TrySend(5)); }, 0, {}},
      {"queue", [](Rig& r) { ASSERT_TRUE(r.texts.TrySend("x")); }, 1, {}},
      {"timer", [](Rig& r) { r.clock.Advance(seconds(5)); }, 2, {}},
      {"closed", [](Rig& r) { r.numbers.Close(); }, std::nullopt, ChanClosed()},
      {"context", [](Rig& r) { r.ctx.second(); }, std::nullopt, Canceled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    Result<size_t> fired = Error::New("not run");
    std::optional<int> number;
    std::optional<std::string> text;
    std::thread selector([&] {
      fired = Select(rig.ctx.first, OnReceive(rig.numbers, [&](int v) { number = v; }),
                     OnReceive(rig.texts, [&](std::string s) { text = std::move(s); }),
                     OnTimeout(rig.clock, seconds(5)));
    });
    AwaitTrue([&] {
      return rig.numbers.WaitingReceivers() == 1 && rig.texts.WaitingReceivers() == 1 &&
             rig.clock.PendingTimers() == 1;
    });
    c.act(rig);
    selector.join();

    if (c.index) {
      ASSERT_TRUE(fired.ok()) << fired.error().Message();
      EXPECT_EQ(*fired, *c.index);
    } else {
      ASSERT_FALSE(fired.ok());
      EXPECT_TRUE(Is(fired.error(), c.error)) << fired.error().Message();
    }
    EXPECT_EQ(number, c.index == size_t{0} ? std::optional(5) : std::nullopt);
    EXPECT_EQ(text, c.index == size_t{1} ? std::optional<std::string>("x") : std::nullopt);
    // Nothing stays registered once Select has returned.
    EXPECT_EQ(rig.numbers.WaitingReceivers() + rig.texts.WaitingReceivers(), 0u);
    EXPECT_EQ(rig.clock.PendingTimers(), 0u);
  }
}

TEST(SelectClosedTest, ClosedCaseNamesItsIndex) {
  Chan<int> open, closed;
  closed.Close();
  Result<size_t> r =
      Select(Context::Background(), OnReceive(open, [](int) {}), OnReceive(closed, [](int) {}));
  ASSERT_FALSE(r.ok());
  const auto* which = As<ChanClosedCase>(r.error());
  ASSERT_NE(which, nullptr);
  EXPECT_EQ(which->index(), 1u);
}

// Senders and receivers that give up at random moments, on hand-overs and queues, through
// Send, Receive and Select. Every value whose Send succeeded is received exactly once; no
// value whose Send failed is ever received.
class ChanStressTest : public ::testing::TestWithParam<size_t> {};

TEST_P(ChanStressTest, EveryValueSentIsReceivedExactlyOnce) {
  constexpr int kSenders = 4, kReceivers = 3, kPerSender = 1500;
  Chan<int> a(GetParam()), b(GetParam());
  std::vector<std::vector<int>> sent(kSenders), received(kReceivers + 1);
  auto [stop, stop_all] = WithCancel(Context::Background());

  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      std::minstd_rand random(s + 1);
      for (int i = 0; i < kPerSender; ++i) {
        int value = s * kPerSender + i;
        auto [ctx, cancel] =
            WithTimeout(Context::Background(), std::chrono::microseconds(random() % 200));
        Chan<int>& ch = (i % 2 == 0) ? a : b;
        if (!ch.Send(ctx, value)) sent[s].push_back(value);
      }
    });
  }
  for (int r = 0; r < kReceivers; ++r) {
    threads.emplace_back([&, r, stop = stop] {
      std::minstd_rand random(100 + r);
      auto keep = [&](int v) { received[r].push_back(v); };
      while (!stop.Done()) {
        if (r == 0) {  // single-channel receives that time out
          auto [ctx, cancel] = WithTimeout(stop, std::chrono::microseconds(random() % 100));
          Result<int> v = (random() % 2 ? a : b).Receive(ctx);
          if (v.ok()) keep(*v);
        } else {
          auto d = std::chrono::microseconds(random() % 100);
          (void)Select(stop, OnReceive(a, keep), OnReceive(b, keep), OnTimeout(Clock::Real(), d));
        }
      }
    });
  }
  for (int s = 0; s < kSenders; ++s) threads[s].join();
  stop_all();
  for (int r = 0; r < kReceivers; ++r) threads[kSenders + r].join();
  // What is still queued was sent successfully too.
  while (auto v = a.TryReceive()) received[kReceivers].push_back(*v);
  while (auto v = b.TryReceive()) received[kReceivers].push_back(*v);

  std::vector<int> all_sent, all_received;
  for (auto& v : sent) all_sent.insert(all_sent.end(), v.begin(), v.end());
  for (auto& v : received) all_received.insert(all_received.end(), v.begin(), v.end());
  std::sort(all_sent.begin(), all_sent.end());
  std::sort(all_received.begin(), all_received.end());
  EXPECT_EQ(all_received, all_sent);
  EXPECT_GT(all_sent.size(), 0u);
  EXPECT_EQ(a.WaitingSenders() + a.WaitingReceivers() + b.WaitingSenders() + b.WaitingReceivers(),
            0u);
}

INSTANTIATE_TEST_SUITE_P(Capacities, ChanStressTest, ::testing::Values(0, 3));

}  // namespace
}  // namespace quillbay
