#include "service/task_worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <thread>

#include "common/mutex.h"
#include "common/o11y/testing.h"
#include "runner/testing/fake_api.h"

namespace quillbay::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using runner::testing::FakeRunnerAPI;

// Holds Run until released by the test or by Cleanup, as a real task ends when cleaned up.
struct Gate {
  Chan<bool> release;
};

// Records the calls made on it; Start and Run return what the test set. With a gate, Run
// lasts until the gate opens or its context ends.
struct FakeTask : driver::Task {
  Error start_err, run_err;
  std::shared_ptr<Gate> gate;
  std::function<void()> on_start;
  Mutex* mu;  // the driver's
  std::vector<std::string>* calls PT_GUARDED_BY(mu);
  void Note(const char* c) {
    MutexLock lock(*mu);
    calls->push_back(c);
  }
  Error Start(const Context&, driver::TaskLifecycleLogger logger, driver::TaskAgents) override {
    Note("Start");
    logger.Log("starting");
    if (on_start) on_start();
    return start_err;
  }
  Error Run(const Context& ctx, const std::string&, Duration) override {
    Note("Run");
    if (gate) (void)gate->release.Receive(ctx);
    return run_err;
  }
  Error Cleanup(const Context&) override {
    Note("Cleanup");
    if (gate) gate->release.Close();
    return Error();
  }
};

struct FakeDriver : driver::Driver {
  Error start_err, run_err;
  std::shared_ptr<Gate> gate;
  std::function<void()> on_start;  // called on the worker's thread
  Mutex mu;
  std::vector<std::string> calls GUARDED_BY(mu);
  void Note(const char* c) {
    MutexLock lock(mu);
    calls.push_back(c);
  }
  std::shared_ptr<driver::ConstraintCheck> MakeConstraintCheck(const std::string&) override {
    return nullptr;
  }
  std::unique_ptr<driver::Task> MakeTask(driver::TaskConfig, const std::string&) override {
    auto t = std::make_unique<FakeTask>();
    t->start_err = start_err;
    t->run_err = run_err;
    t->gate = gate;
    t->on_start = on_start;
    t->calls = &calls;
    t->mu = &mu;
    return t;
  }
  runner::Platform Platform() override { return runner::Populate("Machine-Runner"); }
  std::map<std::string, std::vector<std::string>> SupportedPlatforms() override { return {}; }
  std::vector<std::string> Calls() {
    MutexLock lock(mu);
    return calls;
  }
};

class TaskWorkerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRunnerAPI> api = std::make_shared<FakeRunnerAPI>();
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  std::shared_ptr<o11y::testing::RecordingProvider> provider =
      std::make_shared<o11y::testing::RecordingProvider>();
  SimulatedClock clock;
  TaskChannel channel{1};
  std::unique_ptr<job::ecr::Authenticator> ecr = job::ecr::NewAuthenticator({.clock = &clock});
  runner::ClientInfo info{runner::Populate("Machine-Runner"), {"r1", "1.2.3", "h"}};

  ~TaskWorkerTest() override { (void)ecr->Stop(Context::Background()); }

  ClientFactory Factory() {
    return [this](const secret::String& token) {
      return std::make_shared<runner::Client>(runner::Config{
          .base_url = "https://api.test", .auth_token = token, .info = info, .transport = api});
    };
  }
  WorkerConfig Config() {
    return {.channel = &channel,
            .context_cancel = [] {},
            .info = info,
            .new_task_client = Factory(),
            .notify_version = [](const Context&, const std::string&) {},
            .task_agents = [] { return driver::TaskAgents(); },
            .ecr = ecr.get(),
            .driver = driver,
            .runner_api_url = "https://api.test",
            .max_run_time = std::chrono::hours(5),
            .clock = &clock};
  }
  TaskWorker Worker() { return TaskWorker(Config()); }
  // A claimed task with the capacity unit taken for it, as a claimer hands it over.
  static WorkItem Item(TaskChannel& ch) {
    std::optional<CapacityUnit> unit = ch.TryTakeUnit();
    EXPECT_TRUE(unit);
    return {runner::TaskClaim{"1.0.0", secret::String("tt"), "rc/x", "al"}, "rc",
            unit ? std::move(*unit) : CapacityUnit()};
  }
  Error RunOne() {
    Error err =
        Worker().ServiceWork(o11y::WithProvider(Context::Background(), provider), Item(channel));
    EXPECT_EQ(channel.Sem().InUse(), 0);  // the unit came back exactly once
    return err;
  }
  void HandOver(TaskChannel& ch) { EXPECT_FALSE(ch.Tasks().Send(Context::Background(), Item(ch))); }
};

constexpr const char* kConfig = "/api/v2/task/config";
constexpr const char* kStart = "/api/v2/step/start";
constexpr const char* kOutput = "/api/v2/step/output";
constexpr const char* kEnd = "/api/v2/step/end";
constexpr const char* kFail = "/api/v2/task/event/fail";
constexpr const char* kCleanup = "/api/v2/task/event/cleanup";
constexpr const char* kUnclaim = "/api/v3/runner/unclaim";

TEST_F(TaskWorkerTest, SuccessRunsTheTaskAndReportsTheStep) {
  EXPECT_FALSE(RunOne());
  EXPECT_THAT(driver->Calls(), ElementsAre("Start", "Run", "Cleanup"));
  EXPECT_THAT(api->RoutesCollapsed(), ElementsAre(kConfig, kStart, kOutput, kEnd, kCleanup));
  auto spans = provider->SpansNamed("service-work");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].Text("app.resource_class"), "rc/x");
  EXPECT_EQ(spans[0].Text("app.task_id"), "job-1");
}

// The simulated clock never reaches the 500 ms flush, so output is forwarded at the step end.
TEST_F(TaskWorkerTest, OutcomeTable) {
  struct Case {
    const char* name;
    Error start_err, run_err;
    int config_status, unclaim_status;
    std::vector<std::string> driver_calls, api_calls;
    const char* err_has;
  };
  Error boom = Error::New("boom");
  std::vector<Case> cases = {
      {"config fails", {}, {}, 400, 200, {}, {kConfig, kFail}, "could not make new task: "},
      {"retryable start, unclaimed",
       driver::Retryable(boom),
       {},
       200,
       200,
       {"Start", "Cleanup"},
       {kConfig, kStart, kUnclaim, kOutput, kEnd, kCleanup},
       "boom"},
      {"retryable start, retries exhausted",
       driver::Retryable(boom),
       {},
       200,
       409,
       {"Start", "Cleanup"},
       {kConfig, kStart, kUnclaim, kFail, kOutput, kEnd, kCleanup},
       "boom"},
      {"wrapped retryable is a plain failure",
       Wrap(driver::Retryable(boom), "outer"),
       {},
       200,
       200,
       {"Start", "Cleanup"},
       {kConfig, kStart, kFail, kOutput, kEnd, kCleanup},
       "outer: boom"},
      {"run fails",
       {},
       boom,
       200,
       200,
       {"Start", "Run", "Cleanup"},
       {kConfig, kStart, kFail, kOutput, kEnd, kCleanup},
       "could not run task: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api = std::make_shared<FakeRunnerAPI>();
    driver = std::make_shared<FakeDriver>();
    driver->start_err = c.start_err;
    driver->run_err = c.run_err;
    if (c.config_status != 200) api->Answer(kConfig, c.config_status);
    if (c.unclaim_status != 200) api->Answer(kUnclaim, c.unclaim_status);
    Error err = RunOne();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.err_has));
    EXPECT_EQ(driver->Calls(), c.driver_calls);
    EXPECT_EQ(api->RoutesCollapsed(), c.api_calls);
  }
}

// A 429 makes the task's client refuse every call for 10 seconds; the failure report waits that
// out instead of being refused, so the task still gets its outcome at the API.
TEST_F(TaskWorkerTest, FailureReportWaitsOutARateLimitPause) {
  api->AnswerOnce(kConfig, 429);
  WorkerConfig config = Config();
  config.new_task_client = [this](const secret::String& token) {
    return std::make_shared<runner::Client>(runner::Config{.base_url = "https://api.test",
                                                           .auth_token = token,
                                                           .info = info,
                                                           .transport = api,
                                                           .clock = &clock});
  };
  const Time start = clock.Now();
  Error err;
  std::thread work([&] {
    err = TaskWorker(config).ServiceWork(o11y::WithProvider(Context::Background(), provider),
                                         Item(channel));
  });
  EXPECT_TRUE(clock.AwaitTimerAt(start + 11s));
  clock.Advance(11s);
  work.join();
  EXPECT_THAT(err.Message(), HasSubstr("could not make new task"));
  EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("explicit backoff")));
  EXPECT_THAT(api->RoutesCollapsed(), ElementsAre(kConfig, kFail));
  EXPECT_EQ(channel.Sem().InUse(), 0);
}

std::vector<std::string> Without(std::vector<std::string> calls, const std::string& route) {
  calls.erase(std::remove(calls.begin(), calls.end(), route), calls.end());
  return calls;
}

TEST_F(TaskWorkerTest, TaskOverTheTimeLimitIsFailedThenCleanedUp) {
  driver->gate = std::make_shared<Gate>();  // Run ends only through Cleanup or its context
  const Time start = clock.Now();
  Error err;
  std::thread work([&] { err = RunOne(); });
  EXPECT_TRUE(clock.AwaitTimerAt(start + 5h + 1min));
  // Lets the lifecycle output through first, so that its place in the call order is known.
  clock.Advance(1s);
  EXPECT_TRUE(api->AwaitRoute(kOutput));
  clock.Advance(5h + 1min);
  work.join();

  const std::string text = R"(task exceeded max run time "5h0m0s": "5h1m0s")";
  EXPECT_THAT(err.Message(), HasSubstr(text));
  // The fail report carries the text without its quotes, which the wire form drops.
  EXPECT_EQ(api->FailMessage(), "task exceeded max run time 5h0m0s: 5h1m0s");
  EXPECT_THAT(driver->Calls(), ElementsAre("Start", "Run", "Cleanup"));
  // Keep-alive output may come at any point while the clock jumps over the five hours.
  std::vector<std::string> calls = api->RoutesCollapsed();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 4),
              ElementsAre(kConfig, kStart, kOutput, kFail));
  EXPECT_THAT(Without(calls, kOutput), ElementsAre(kConfig, kStart, kFail, kEnd, kCleanup));
}

// The stop arrives while the task is being started, so the worker is already stopping when it
// waits for Run: it must still wait for Run and let Run's result decide.
TEST_F(TaskWorkerTest, StopDrainsTheTaskBeforeWorkReturns) {
  struct Case {
    const char* name;
    Error run_err;
    const char* fail_message;  // nullptr: no fail report
  };
  const std::vector<Case> cases = {
      {"run succeeds", {}, nullptr},
      {"run fails", Error::New("boom"), "could not run task: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api = std::make_shared<FakeRunnerAPI>();
    driver = std::make_shared<FakeDriver>();
    provider = std::make_shared<o11y::testing::RecordingProvider>();
    driver->run_err = c.run_err;
    auto [ctx, stop] = WithCancel(o11y::WithProvider(Context::Background(), provider));
    driver->on_start = stop;
    std::thread work([&, ctx = ctx] {
      EXPECT_FALSE(Worker().Work(ctx));
      driver->Note("Work returned");
    });
    HandOver(channel);
    work.join();

    EXPECT_THAT(driver->Calls(), ElementsAre("Start", "Run", "Cleanup", "Work returned"));
    EXPECT_EQ(channel.Sem().InUse(), 0);
    const std::string out = api->StepOutputText();
    const size_t drain = out.find("received shutdown signal and will start draining task");
    const size_t shutdown = out.find("shutting down: context canceled");
    EXPECT_NE(drain, std::string::npos) << out;
    EXPECT_NE(shutdown, std::string::npos) << out;
    EXPECT_LT(drain, shutdown);
    auto spans = provider->SpansNamed("service-work");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].Text("app.draining"), "true");
    if (c.fail_message) {
      EXPECT_THAT(api->RoutesCollapsed(),
                  ElementsAre(kConfig, kStart, kFail, kOutput, kEnd, kCleanup));
      EXPECT_EQ(api->FailMessage(), c.fail_message);
    } else {
      EXPECT_THAT(api->RoutesCollapsed(), ElementsAre(kConfig, kStart, kOutput, kEnd, kCleanup));
    }
  }
}

// In single-task mode the runner stops after its one task (claiming was already stopped by the
// claimer); in every mode each task gives its unit back exactly once.
TEST_F(TaskWorkerTest, SingleTaskModeStopsAfterOneTask) {
  struct Case {
    const char* name;
    bool single_task;
    Error run_err;
    int tasks;
    int want_stops;
    int want_free_units;
  };
  const Error boom = Error::New("boom");
  const std::vector<Case> cases = {
      {"single-task, success", true, {}, 1, 1, 2},
      {"single-task, failure", true, boom, 1, 1, 2},
      {"normal, success then success", false, {}, 2, 0, 2},
      {"normal, failure then failure", false, boom, 2, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    driver = std::make_shared<FakeDriver>();
    driver->run_err = c.run_err;
    TaskChannel ch(2);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> stops{0};
    WorkerConfig config = Config();
    config.channel = &ch;
    config.single_task_mode = c.single_task;
    config.context_cancel = [&stops, cancel = cancel] {
      ++stops;
      cancel();
    };
    std::thread work([&, ctx = ctx] { EXPECT_FALSE(TaskWorker(config).Work(ctx)); });
    // A second hand-over completes only once the worker is done with the first task.
    for (int i = 0; i < c.tasks; ++i) HandOver(ch);
    // In single-task mode the worker stops itself; the bound only keeps a fault from hanging.
    if (c.single_task) {
      EXPECT_TRUE(ctx.WaitFor(10s));
    }
    cancel();
    work.join();

    EXPECT_EQ(stops.load(), c.want_stops);
    int free_units = 0;
    std::vector<CapacityUnit> units;
    while (auto unit = ch.TryTakeUnit()) {
      units.push_back(std::move(*unit));
      ++free_units;
    }
    EXPECT_EQ(free_units, c.want_free_units);
  }
}

}  // namespace
}  // namespace quillbay::service
