#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/worker/worker.h"
#include "service/task_service.h"

namespace quillbay::service {
namespace {

// Answers the claim route from a status, records routes.
class ClaimAPI : public httpclient::Transport {
 public:
  int claim_status = 200;
  std::function<void()> on_claim;  // runs while the claim is being answered
  Result<httpclient::TransportResponse> RoundTrip(const Context&,
                                                  const httpclient::TransportRequest& req,
                                                  httpclient::ConnectionTrace*) override {
    std::string route = req.url.substr(req.url.find("/api/"));
    std::lock_guard lock(mu_);
    calls_.push_back(route);
    if (route == "/api/v3/runner/claim") {
      if (on_claim) on_claim();
      if (claim_status != 200) return httpclient::TransportResponse{claim_status, {}, ""};
      return httpclient::TransportResponse{
          200,
          {},
          R"({"agent_version":"1.0.0","task_token":"tt","resource_class":"rc",)"
          R"("allocation":"al"})"};
    }
    if (route == "/api/v2/task/config") {
      return httpclient::TransportResponse{200, {}, R"({"task_id":"job-1","job":{"config":{}}})"};
    }
    return httpclient::TransportResponse{200, {}, "{}"};
  }
  void CloseIdleConnections() override {}
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;  // guarded by mu_
};

class ClaimerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ClaimAPI> api = std::make_shared<ClaimAPI>();
  SimulatedClock clock;
  TaskChannel channel{1};
  std::atomic<int> cancels{0};

  std::shared_ptr<runner::Client> Client(const secret::String& token) {
    return std::make_shared<runner::Client>(
        runner::Config{.base_url = "https://api.test", .auth_token = token, .transport = api});
  }
  Claimer Make(std::string override_version = "", Duration idle = Duration(0)) {
    return Claimer({.label = "rc",
                    .client = Client(secret::String("rc-token")),
                    .new_task_client = [this](const secret::String& t) { return Client(t); },
                    .task_agent_override = std::move(override_version),
                    .channel = &channel,
                    .idle_timeout = idle,
                    .cancel_context = [this] { ++cancels; },
                    .clock = &clock});
  }
};

TEST_F(ClaimerTest, NoCapacityOrNoTaskBacksOffAndKeepsTheUnitFree) {
  Claimer c = Make();
  ASSERT_TRUE(channel.Sem().TryAcquire());
  Error err = c.Claim(Context::Background());
  EXPECT_EQ(err, ErrNoWork());
  EXPECT_TRUE(Is(err, worker::ShouldBackOffError()));
  EXPECT_TRUE(api->Calls().empty());  // no unit, no API call
  channel.TaskComplete();

  api->claim_status = 204;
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
  EXPECT_EQ(channel.Sem().InUse(), 1);  // held until the worker is done
}

TEST_F(ClaimerTest, ClaimWithNoWorkerLeftIsHandedBack) {
  Claimer c = Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The runner starts stopping while the claim is being answered: no worker will take it.
  api->on_claim = cancel;
  Error err = c.Claim(ctx);
  EXPECT_TRUE(err);
  EXPECT_EQ(channel.Sem().InUse(), 0);
  EXPECT_EQ(api->Calls(), (std::vector<std::string>{"/api/v3/runner/claim", "/api/v2/task/config",
                                                    "/api/v3/runner/unclaim"}));
}

TEST_F(ClaimerTest, ClaimOnAStoppedContextMakesNoHandBack) {
  Claimer c = Make();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(c.Claim(ctx));
  EXPECT_EQ(channel.Sem().InUse(), 0);
  for (const auto& call : api->Calls()) EXPECT_NE(call, "/api/v3/runner/unclaim");
}

TEST_F(ClaimerTest, IdleTimeoutStopsTheProcessOnlyAfterTheLimit) {
  Claimer c = Make("", std::chrono::minutes(10));
  api->claim_status = 204;
  clock.Advance(std::chrono::minutes(10));
  (void)c.Claim(Context::Background());
  EXPECT_EQ(cancels.load(), 0);
  clock.Advance(std::chrono::seconds(5));
  (void)c.Claim(Context::Background());
  EXPECT_EQ(cancels.load(), 1);
}

}  // namespace
}  // namespace quillbay::service
