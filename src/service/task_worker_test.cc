#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>

#include "common/o11y/testing.h"
#include "service/task_service.h"

namespace quillbay::service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runner API: answers by route and records the routes called, in order.
class FakeAPI : public httpclient::Transport {
 public:
  std::map<std::string, int> status;  // route -> status (default 200)

  Result<httpclient::TransportResponse> RoundTrip(const Context&,
                                                  const httpclient::TransportRequest& req,
                                                  httpclient::ConnectionTrace*) override {
    std::string route = req.url.substr(req.url.find("/api/"));
    route = route.substr(0, route.find('?'));
    std::lock_guard lock(mu_);
    calls_.push_back(route);
    if (route == "/api/v2/task/event/fail") fail_body_ = req.body ? *req.body : "";
    int code = status.count(route) ? status[route] : 200;
    if (route == "/api/v3/runner/claim" && code == 200) {
      return httpclient::TransportResponse{
          200,
          {},
          R"({"agent_version":"1.0.0","task_token":"tt","resource_class":"rc/x",)"
          R"("allocation":"al"})"};
    }
    if (route == "/api/v2/task/config" && code == 200) {
      return httpclient::TransportResponse{200, {}, R"({"task_id":"job-1","job":{"config":{}}})"};
    }
    return httpclient::TransportResponse{code, {}, code == 200 ? "{}" : ""};
  }
  void CloseIdleConnections() override {}
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& c : calls_) {
      if (out.empty() || out.back() != c) out.push_back(c);  // output chunks collapse
    }
    return out;
  }
  std::string FailBody() {
    std::lock_guard lock(mu_);
    return fail_body_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
  std::string fail_body_;           // guarded by mu_
};

// Records the calls made on it; Start and Run return what the test set.
struct FakeTask : driver::Task {
  Error start_err, run_err;
  std::vector<std::string>* calls;
  std::mutex* mu;
  void Note(const char* c) {
    std::lock_guard lock(*mu);
    calls->push_back(c);
  }
  Error Start(const Context&, driver::TaskLifecycleLogger logger, driver::TaskAgents) override {
    Note("Start");
    logger.Log("starting");
    return start_err;
  }
  Error Run(const Context&, const std::string&, Duration) override {
    Note("Run");
    return run_err;
  }
  Error Cleanup(const Context&) override {
    Note("Cleanup");
    return Error();
  }
};

struct FakeDriver : driver::Driver {
  Error start_err, run_err;
  bool single_task = false;
  std::mutex mu;
  std::vector<std::string> calls;  // guarded by mu
  std::shared_ptr<driver::Check> MakeChecker(const std::string&) override { return nullptr; }
  std::unique_ptr<driver::Task> MakeTask(driver::TaskConfig, const std::string&) override {
    auto t = std::make_unique<FakeTask>();
    t->start_err = start_err;
    t->run_err = run_err;
    t->calls = &calls;
    t->mu = &mu;
    return t;
  }
  driver::OptionalFeatures Features() override {
    driver::OptionalFeatures f;
    if (single_task) f.ActivateSingleTaskMode();
    return f;
  }
  runner::Platform Platform() override { return runner::Populate("Machine-Runner"); }
  std::map<std::string, std::vector<std::string>> SupportedPlatforms() override { return {}; }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class TaskWorkerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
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
  TaskWorker Worker() {
    return TaskWorker({.channel = &channel,
                       .context_cancel = [] {},
                       .info = info,
                       .new_task_client = Factory(),
                       .notify_version = [](const Context&, const std::string&) {},
                       .task_agents = [] { return driver::TaskAgents(); },
                       .ecr = ecr.get(),
                       .driver = driver,
                       .runner_api_url = "https://api.test",
                       .max_run_time = std::chrono::hours(5),
                       .clock = &clock});
  }
  Error RunOne() {
    EXPECT_TRUE(channel.Sem().TryAcquire());
    runner::TaskClaim claim{"1.0.0", secret::String("tt"), "rc/x", "al"};
    Error err =
        Worker().ServiceWork(o11y::WithProvider(Context::Background(), provider), {claim, "rc"});
    EXPECT_EQ(channel.Sem().InUse(), 0);  // the unit came back exactly once
    return err;
  }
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
  EXPECT_THAT(api->Calls(), ElementsAre(kConfig, kStart, kOutput, kEnd, kCleanup));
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
    api = std::make_shared<FakeAPI>();
    driver = std::make_shared<FakeDriver>();
    driver->start_err = c.start_err;
    driver->run_err = c.run_err;
    api->status[kConfig] = c.config_status;
    api->status[kUnclaim] = c.unclaim_status;
    Error err = RunOne();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.err_has));
    EXPECT_EQ(driver->Calls(), c.driver_calls);
    EXPECT_EQ(api->Calls(), c.api_calls);
  }
}

}  // namespace
}  // namespace quillbay::service
