#include "service/claimer.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "checker/checker.h"
#include "common/o11y/testing.h"
#include "common/worker/worker.h"
#include "runner/testing/fake_api.h"

namespace quillbay::service {
namespace {

using runner::testing::FakeRunnerAPI;

class ClaimerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRunnerAPI> api = std::make_shared<FakeRunnerAPI>();
  SimulatedClock clock;
  TaskChannel channel{1};
  std::atomic<int> cancels{0};

  std::shared_ptr<runner::Client> Client(const secret::String& token) {
    return std::make_shared<runner::Client>(
        runner::Config{.base_url = "https://api.test", .auth_token = token, .transport = api});
  }
  ClaimerConfig Config(const std::string& label = "rc") {
    return {.label = label,
            .client = Client(secret::String(label + "-token")),
            .new_task_client = [this](const secret::String& t) { return Client(t); },
            .channel = &channel,
            .cancel_context = [this] { ++cancels; },
            .clock = &clock};
  }
  Claimer Make(std::string override_version = "", Duration idle = Duration(0)) {
    ClaimerConfig config = Config();
    config.task_agent_override = std::move(override_version);
    config.idle_timeout = idle;
    return Claimer(std::move(config));
  }
};

TEST_F(ClaimerTest, NoCapacityOrNoTaskBacksOffAndKeepsTheUnitFree) {
  Claimer c = Make();
  std::optional<CapacityUnit> held = channel.TryTakeUnit();
  ASSERT_TRUE(held);
  Error err = c.Claim(Context::Background());
  EXPECT_EQ(err, ErrNoWork());
  EXPECT_TRUE(Is(err, worker::ShouldBackOffError()));
  EXPECT_TRUE(o11y::IsWarning(err));
  EXPECT_TRUE(api->Routes().empty());  // no unit, no API call
  held->Release();

  api->Answer(runner::testing::kClaim, 204);
  EXPECT_EQ(c.Claim(Context::Background()), ErrNoWork());
  EXPECT_EQ(channel.Sem().InUse(), 0);
}

TEST_F(ClaimerTest, HandsOverWithOverrideAndHoldsTheUnit) {
  Claimer c = Make("1.2.3");
  Result<WorkItem> got = Error::New("nothing");
  std::thread receiver([&] { got = channel.Tasks().Receive(Context::Background()); });
  EXPECT_FALSE(c.Claim(Context::Background()));
  receiver.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->claim.agent_version, "1.2.3");
  EXPECT_EQ(got->label, "rc");
  EXPECT_EQ(channel.Sem().InUse(), 1);  // held by the item until the worker is done
  got = Error::New("dropped");
  EXPECT_EQ(channel.Sem().InUse(), 0);  // and given back exactly once
}

// Single-task mode claims one task and then no claimer claims again, whatever happens to the
// capacity unit.
TEST_F(ClaimerTest, SingleTaskModeStopsClaimingAfterTheFirstClaim) {
  ClaimerConfig config = Config();
  config.single_task_mode = true;
  Claimer c(std::move(config));
  Claimer other(Config("rc-other"));
  std::thread receiver([&] { (void)channel.Tasks().Receive(Context::Background()); });
  EXPECT_FALSE(c.Claim(Context::Background()));
  receiver.join();
  EXPECT_TRUE(channel.ClaimingStopped());
  EXPECT_EQ(channel.Sem().InUse(), 0);
  const size_t calls = api->Routes().size();
  EXPECT_EQ(c.Claim(Context::Background()), ErrNoWork());
  EXPECT_EQ(other.Claim(Context::Background()), ErrNoWork());
  EXPECT_EQ(api->Routes().size(), calls);
}

TEST_F(ClaimerTest, ClaimWithNoWorkerLeftIsHandedBack) {
  Claimer c = Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The runner starts stopping while the claim is being answered: no worker will take it.
  api->OnCall([cancel = cancel](const runner::testing::Call& call) {
    if (call.route == runner::testing::kClaim) cancel();
  });
  Error err = c.Claim(ctx);
  EXPECT_TRUE(err);
  EXPECT_EQ(channel.Sem().InUse(), 0);
  EXPECT_EQ(api->Routes(), (std::vector<std::string>{"/api/v3/runner/claim", "/api/v2/task/config",
                                                     "/api/v3/runner/unclaim"}));
}

TEST_F(ClaimerTest, ClaimOnAStoppedContextMakesNoHandBack) {
  Claimer c = Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(c.Claim(ctx));
  EXPECT_EQ(channel.Sem().InUse(), 0);
  for (const auto& call : api->Routes()) EXPECT_NE(call, "/api/v3/runner/unclaim");
}

TEST_F(ClaimerTest, IdleTimeoutStopsTheProcessOnlyAfterTheLimit) {
  Claimer c = Make("", std::chrono::minutes(10));
  api->Answer(runner::testing::kClaim, 204);
  clock.Advance(std::chrono::minutes(10) - std::chrono::seconds(1));
  (void)c.Claim(Context::Background());
  EXPECT_EQ(cancels.load(), 0);
  clock.Advance(std::chrono::seconds(1));  // the limit itself is enough
  (void)c.Claim(Context::Background());
  EXPECT_EQ(cancels.load(), 1);
}

TEST_F(ClaimerTest, IdleTimeoutIgnoresWallClockSteps) {
  Claimer c = Make("", std::chrono::minutes(10));
  api->Answer(runner::testing::kClaim, 204);
  clock.SetWallTime(clock.Now() + std::chrono::hours(24));  // a VM resume, an NTP step
  (void)c.Claim(Context::Background());
  EXPECT_EQ(cancels.load(), 0);
  clock.SetWallTime(clock.Now() - std::chrono::hours(48));
  clock.Advance(std::chrono::minutes(10));
  (void)c.Claim(Context::Background());
  EXPECT_EQ(cancels.load(), 1);  // still fires once the time has really passed
}

// A resource class whose constraints are never met.
struct FailingCheck : driver::ConstraintCheck {
  bool Passes(const Context&) override { return false; }
};

TEST_F(ClaimerTest, FailedChecksSwitchClaimingOffAtTheThreshold) {
  struct Case {
    int threshold;
    // After each failed check: whether the next claim still reaches the API.
    std::vector<bool> claims_after_check;
  };
  for (const Case& c : std::vector<Case>{{3, {true, true, false}}, {0, {false}}}) {
    SCOPED_TRACE(c.threshold);
    api = std::make_shared<FakeRunnerAPI>();
    api->Answer(runner::testing::kClaim, 204);
    auto provider = std::make_shared<o11y::testing::RecordingProvider>();
    const Context ctx = o11y::WithProvider(Context::Background(), provider);
    ClaimerConfig config = Config("rc-checked");
    config.checker =
        std::make_unique<checker::Checker>(std::make_shared<FailingCheck>(), c.threshold);
    Claimer claimer(std::move(config));
    for (size_t i = 0; i < c.claims_after_check.size(); ++i) {
      SCOPED_TRACE(i);
      claimer.RunConstraintCheck(ctx);
      const size_t before = api->Routes().size();
      EXPECT_EQ(claimer.Claim(ctx), ErrNoWork());
      EXPECT_EQ(api->Routes().size() > before, bool(c.claims_after_check[i]));
      EXPECT_EQ(claimer.IsClaiming(), bool(c.claims_after_check[i]));
    }
    EXPECT_EQ(channel.Sem().InUse(), 0);
    auto disabled = provider->SpansNamed("claimer disabled by validation checks");
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_EQ(disabled[0].Text("app.label"), "rc-checked");
  }
}

// Claimers of all resource classes share one capacity: a claimer without a free unit must not
// even ask the API, or the runner would take tasks it cannot start.
TEST(ClaimerCapacityTest, ClaimersShareTheChannelCapacity) {
  auto api = std::make_shared<FakeRunnerAPI>();
  SimulatedClock clock;
  TaskChannel channel(2);
  auto client = [&](const secret::String& token) {
    return std::make_shared<runner::Client>(
        runner::Config{.base_url = "https://api.test", .auth_token = token, .transport = api});
  };
  std::vector<std::unique_ptr<Claimer>> claimers;
  for (const char* label : {"rc-a", "rc-b", "rc-c"}) {
    claimers.push_back(std::make_unique<Claimer>(
        ClaimerConfig{.label = label,
                      .client = client(secret::String(std::string(label) + "-token")),
                      .new_task_client = client,
                      .channel = &channel,
                      .cancel_context = [] {},
                      .clock = &clock}));
  }
  // Stands in for the workers: takes n hand-overs and keeps their units.
  std::vector<WorkItem> busy;
  auto take = [&](int n) {
    return std::thread([&channel, &busy, n] {
      for (int i = 0; i < n; ++i) {
        Result<WorkItem> item = channel.Tasks().Receive(Context::Background());
        ASSERT_TRUE(item.ok());
        busy.push_back(std::move(*item));
      }
    });
  };
  const Context ctx = Context::Background();

  std::thread workers = take(2);
  EXPECT_FALSE(claimers[0]->Claim(ctx));
  EXPECT_FALSE(claimers[1]->Claim(ctx));
  workers.join();
  EXPECT_EQ(channel.Sem().InUse(), 2);

  const size_t calls = api->Routes().size();
  EXPECT_EQ(claimers[2]->Claim(ctx), ErrNoWork());
  EXPECT_EQ(api->Routes().size(), calls);

  busy.front().unit.Release();  // a task is done
  workers = take(1);
  EXPECT_FALSE(claimers[2]->Claim(ctx));
  workers.join();
  EXPECT_EQ(channel.Sem().InUse(), 2);
  EXPECT_EQ(api->Routes().size(), calls + 1);
}

// Claim loops as the service runs them, on a simulated clock that the tests never need to move
// for a claim that follows a freed unit. The tests stand in for the workers.
class ClaimLoopTest : public ::testing::Test {
 protected:
  SimulatedClock clock;
  const Time t0 = clock.Now();
  std::unique_ptr<TaskChannel> channel;
  std::pair<Context, CancelFunc> running = WithCancel(Context::Background());
  std::vector<std::thread> loops;

  void TearDown() override {
    running.second();
    // Stopping a loop waits for its iteration; one caught in a hand-over (when a test fails)
    // ends when the hand-over does.
    if (channel) channel->Tasks().Close();
    for (std::thread& loop : loops) loop.join();
  }
  // Starts the claim loop of resource class `label`, whose tasks are on `api`.
  void Start(const std::string& label, const std::shared_ptr<FakeRunnerAPI>& api) {
    auto client = [api](const secret::String& token) {
      return std::make_shared<runner::Client>(
          runner::Config{.base_url = "https://api.test", .auth_token = token, .transport = api});
    };
    auto claimer = std::make_shared<Claimer>(ClaimerConfig{.label = label,
                                                           .client = client(secret::String("t")),
                                                           .new_task_client = client,
                                                           .channel = channel.get(),
                                                           .cancel_context = [] {},
                                                           .clock = &clock});
    worker::Config loop = ClaimLoop(claimer, label, &clock);
    loops.emplace_back([this, loop] { worker::Run(running.first, loop); });
  }
  // The next claimed task, as a worker takes it (gives up after 10 s of real time, so that a
  // claim that never comes fails the test rather than hanging it).
  std::optional<WorkItem> Take() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    Result<WorkItem> item = channel->Tasks().Receive(ctx);
    cancel();
    EXPECT_TRUE(item.ok()) << "no task handed over";
    if (!item.ok()) return std::nullopt;
    return std::move(*item);
  }
  // Waits until a back-off (or another timer) due at t0 + d is pending.
  void AwaitBackOffUntil(Duration d) {
    ASSERT_TRUE(clock.AwaitTimerAt(SimulatedClock::kMonotonicStart + d));
  }
  std::vector<Time> CallTimes(const FakeRunnerAPI& api) {
    std::vector<Time> times;
    for (const auto& call : api.Calls()) times.push_back(call.at);
    return times;
  }
};

// With one unit, each task that ends lets the next one be claimed at once: the claimer, backing
// off for lack of a unit, is woken by the task giving its unit back.
TEST_F(ClaimLoopTest, ClaimsAsSoonAsATaskGivesItsUnitBack) {
  channel = std::make_unique<TaskChannel>(1);
  auto api = std::make_shared<FakeRunnerAPI>(&clock);
  Start("rc", api);
  std::optional<WorkItem> task = Take();
  ASSERT_TRUE(task);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    AwaitBackOffUntil(std::chrono::seconds(5));  // no unit: waiting
    EXPECT_EQ(api->Calls().size(), size_t(i + 1));
    channel->TaskComplete(std::move(task->unit));
    task = Take();
    ASSERT_TRUE(task);
  }
  EXPECT_EQ(CallTimes(*api), std::vector<Time>(4, t0));  // the clock never moved
  EXPECT_EQ(channel->Sem().InUse(), 1);
}

// A freed unit wakes only claimers that lacked one: a claimer whose queue was empty asks again
// only when its back-off ends, so a runner without work calls the API no more often.
TEST_F(ClaimLoopTest, AnEmptyQueueKeepsItsFullBackOffWhenATaskEnds) {
  channel = std::make_unique<TaskChannel>(3);
  auto empty = std::make_shared<FakeRunnerAPI>(&clock);
  empty->Answer(runner::testing::kClaim, 204);
  auto busy = std::make_shared<FakeRunnerAPI>(&clock);
  std::optional<CapacityUnit> first = channel->TryTakeUnit();

  Start("rc-empty", empty);  // takes a free unit, finds no task and gives the unit back
  AwaitBackOffUntil(std::chrono::seconds(5));
  std::optional<CapacityUnit> ending = channel->TryTakeUnit();
  std::optional<CapacityUnit> spare = channel->TryTakeUnit();
  ASSERT_TRUE(first && ending && spare);
  clock.Advance(std::chrono::seconds(1));
  Start("rc-busy", busy);  // finds no unit
  AwaitBackOffUntil(std::chrono::seconds(6));

  channel->TaskComplete(std::move(*ending));
  std::optional<WorkItem> claimed = Take();  // the busy class, woken, claims at once
  ASSERT_TRUE(claimed);
  EXPECT_EQ(CallTimes(*busy), std::vector<Time>{t0 + std::chrono::seconds(1)});
  AwaitBackOffUntil(std::chrono::seconds(6));  // and lacks a unit again
  // Room for the empty class's next attempt. A unit given back without a task ending (as by
  // an attempt that found nothing) wakes no claimer.
  spare->Release();
  EXPECT_EQ(CallTimes(*empty), std::vector<Time>{t0});

  clock.Advance(std::chrono::seconds(4));  // the empty class's back-off ends
  AwaitBackOffUntil(std::chrono::seconds(10));
  EXPECT_EQ(CallTimes(*empty), (std::vector<Time>{t0, t0 + std::chrono::seconds(5)}));
  EXPECT_EQ(busy->Calls().size(), 1u);
}

}  // namespace
}  // namespace quillbay::service
