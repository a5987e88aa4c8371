#include "runner/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

namespace quillbay::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers from a script and records what was sent.
class FakeTransport : public httpclient::Transport {
 public:
  std::deque<httpclient::TransportResponse> answers;
  std::vector<httpclient::TransportRequest> sent;

  Result<httpclient::TransportResponse> RoundTrip(const Context&,
                                                  const httpclient::TransportRequest& req,
                                                  httpclient::ConnectionTrace*) override {
    std::lock_guard lock(mu_);
    sent.push_back(req);
    if (answers.empty()) return httpclient::TransportResponse{200, {}, "{}"};
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void CloseIdleConnections() override {}

  std::string Header(size_t i, const std::string& name) const {
    for (const auto& [k, v] : sent.at(i).headers) {
      if (k == name) return v;
    }
    return "<absent>";
  }

 private:
  std::mutex mu_;
};

class RunnerClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  Client client{{.base_url = "https://runner.test",
                 .auth_token = secret::String("rc-token"),
                 .info = {Populate("Machine-Runner"), {"runner-1", "1.2.3", "host-a"}},
                 .transport = transport}};
  Context ctx = Context::Background();

  void Answer(int status, std::string body = "") {
    transport->answers.push_back({status, {}, std::move(body)});
  }
};

TEST_F(RunnerClientTest, ClaimSendsIdentityAndDecodesTheClaim) {
  Answer(200, R"({"agent_version":"1.0.0-abc","task_token":"tt","resource_class":"rc",)"
              R"("allocation":"al"})");
  auto claim = client.ClaimTask(ctx);
  ASSERT_TRUE(claim.ok()) << claim.error().Message();
  EXPECT_EQ(claim->task_token.Value(), "tt");
  const auto& req = transport->sent.at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://runner.test/api/v3/runner/claim");
  EXPECT_EQ(*req.body,
            "{\"name\":\"runner-1\",\"hostname\":\"host-a\",\"ip\":\"\",\"version\":\"1.2.3\"}");
  EXPECT_EQ(transport->Header(0, "Authorization"), "Bearer rc-token");
  EXPECT_EQ(transport->Header(0, "User-Agent"),
            "Quillbay-Machine-Runner/1.2.3 (linux; amd64; none; none)");
  EXPECT_EQ(transport->Header(0, "Accept"), "application/json; charset=utf-8");
  EXPECT_EQ(transport->Header(0, "Content-Type"), "application/json; charset=utf-8");
}

TEST_F(RunnerClientTest, ClaimSpecialAnswers) {
  Answer(204);
  auto none = client.ClaimTask(ctx);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ErrNoTaskClaimed());

  Answer(401);
  auto denied = client.ClaimTask(ctx);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Message(),
            "error calling Quillbay: the response from POST /api/v3/runner/claim was 401 "
            "(Unauthorized) (1 attempts)");
  EXPECT_FALSE(httpclient::HasStatusCode(denied.error(), {401}));  // only the text is kept

  Answer(200, "not json");
  auto garbled = client.ClaimTask(ctx);
  ASSERT_FALSE(garbled.ok());
  EXPECT_THAT(garbled.error().Message(),
              StartsWith("error calling Quillbay: decoder: failed to unmarshal: "));
}

TEST_F(RunnerClientTest, ClaimRetriesServerErrors) {
  for (int i = 0; i < 5; ++i) Answer(500);
  Answer(200, R"({"agent_version":"v","task_token":"t","resource_class":"r","allocation":"a"})");
  auto claim = client.ClaimTask(ctx);
  ASSERT_TRUE(claim.ok()) << claim.error().Message();
  EXPECT_EQ(transport->sent.size(), 6u);
}

TEST_F(RunnerClientTest, Unclaim) {
  Answer(409);
  EXPECT_EQ(client.UnclaimTask(ctx, "t-1", secret::String("task-tok")), ErrTaskRetriesExhausted());
  EXPECT_EQ(*transport->sent.at(0).body, R"({"task_id":"t-1","task_token":"task-tok"})");
  EXPECT_THAT(transport->Header(0, "User-Agent"), StartsWith("Quillbay-Machine-Runner/1.2.3"));
  Answer(404);
  Error err = client.UnclaimTask(ctx, "t-1", secret::String("task-tok"));
  ASSERT_NE(As<httpclient::HTTPError>(err), nullptr);
  EXPECT_EQ(As<httpclient::HTTPError>(err)->Code(), 404);
}

TEST_F(RunnerClientTest, ReleaseQueryAndCallsWithoutUserAgent) {
  Answer(200, R"({"url":"https://dl/x","checksum":"ab","version":"1.0.0-a"})");
  auto release = client.ResolveAgent(ctx, "", "linux", "amd64");
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(release->url, "https://dl/x");
  EXPECT_EQ(transport->sent.at(0).url,
            "https://runner.test/api/v2/tasks/download?arch=amd64&os=linux&version=");
  EXPECT_EQ(transport->Header(0, "User-Agent"), "<absent>");

  ASSERT_FALSE(client.TaskCleanup(ctx));
  ASSERT_FALSE(client.StepOutput(ctx, {{"al", 0, 5, 3}, "x"}));
  EXPECT_EQ(transport->Header(1, "User-Agent"), "<absent>");
  EXPECT_EQ(transport->sent.at(1).url, "https://runner.test/api/v2/task/event/cleanup");
  EXPECT_EQ(transport->Header(2, "User-Agent"), "<absent>");
  EXPECT_THAT(*transport->sent.at(2).body, HasSubstr("\"sequence_number\":3"));
}

TEST_F(RunnerClientTest, FailTaskIsCleanedAndWrapped) {
  Answer(200);
  ASSERT_FALSE(client.FailTask(ctx, FromUnixMillis(42), "al", "say \"hi\" <now>"));
  EXPECT_EQ(*transport->sent.at(0).body, "{\"allocation\":\"al\",\"timestamp\":42,\"message\":\"" +
                                             Base64("say hi now") + "\"}");
  Answer(400);
  EXPECT_THAT(client.FailTask(ctx, FromUnixMillis(42), "al", "m").Message(),
              StartsWith("error calling Quillbay: the response from POST "
                         "/api/v2/task/event/fail was 400"));
}

TEST_F(RunnerClientTest, TaskConfigIsWrappedOnFailure) {
  Answer(403);
  auto config = client.TaskConfig(ctx);
  ASSERT_FALSE(config.ok());
  EXPECT_THAT(config.error().Message(), StartsWith("error calling Quillbay: the response from GET "
                                                   "/api/v2/task/config was 403 (Forbidden)"));
  EXPECT_THAT(transport->Header(0, "User-Agent"), StartsWith("Quillbay-"));
}

}  // namespace
}  // namespace quillbay::runner
