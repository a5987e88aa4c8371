/*
 * Tests Client against FakeRunnerAPI, passed in as the transport, which records every request and
 * replays answers queued per route. Covers the claim's body and headers, its 204, 401 and bad-JSON
 * answers, retries of 500s, unclaim's 409 mapping, which calls leave out the User-Agent, the fail
 * call's body cleaning and wrapping, and task-config wrapping.
 */
#include "runner/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/testing/fake_api.h"

namespace quillbay::runner {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::FakeRunnerAPI;

class RunnerClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeRunnerAPI> api = std::make_shared<FakeRunnerAPI>();
  // The client carries the resource-class token and identity that show up in the Authorization,
  // User-Agent and claim body checks.
  Client client{{.base_url = "https://runner.test",
                 .auth_token = secret::String("rc-token"),
                 .info = {Populate("Machine-Runner"), {"runner-1", "1.2.3", "host-a"}},
                 .transport = api}};
  Context ctx = Context::Background();

  // Calls().at throws when fewer requests were recorded than the index asks for.
  testing::Call Sent(size_t i) const { return api->Calls().at(i); }
};

TEST_F(RunnerClientTest, ClaimSendsIdentityAndDecodesTheClaim) {
  api->AnswerOnce(testing::kClaim, 200,
                  R"({"agent_version":"1.0.0-abc","task_token":"tt","resource_class":"rc",)"
                  R"("allocation":"al"})");
  auto claim = client.ClaimTask(ctx);
  ASSERT_TRUE(claim.ok()) << claim.error().Message();
  EXPECT_EQ(claim->task_token.Value(), "tt");
  const testing::Call req = Sent(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://runner.test/api/v3/runner/claim");
  EXPECT_EQ(*req.body,
            "{\"name\":\"runner-1\",\"hostname\":\"host-a\",\"ip\":\"\",\"version\":\"1.2.3\"}");
  EXPECT_EQ(Sent(0).Header("Authorization"), "Bearer rc-token");
  // Built from the client's info: kind, version, then platform fields.
  EXPECT_EQ(Sent(0).Header("User-Agent"),
            "Quillbay-Machine-Runner/1.2.3 (linux; amd64; none; none)");
  EXPECT_EQ(Sent(0).Header("Accept"), "application/json; charset=utf-8");
  EXPECT_EQ(Sent(0).Header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(RunnerClientTest, ClaimSpecialAnswers) {
  api->AnswerOnce(testing::kClaim, 204);
  auto none = client.ClaimTask(ctx);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), ErrNoTaskClaimed());

  api->AnswerOnce(testing::kClaim, 401);
  auto denied = client.ClaimTask(ctx);
  ASSERT_FALSE(denied.ok());
  // "(1 attempts)": a 401 is not retried by the HTTP client.
  EXPECT_EQ(denied.error().Message(),
            "error calling Quillbay: the response from POST /api/v3/runner/claim was 401 "
            "(Unauthorized) (1 attempts)");
  // Wrapped keeps only the text, so the 401 code can no longer be read from the error.
  EXPECT_FALSE(httpclient::HasStatusCode(denied.error(), {401}));  // only the text is kept

  api->AnswerOnce(testing::kClaim, 200, "not json");
  auto garbled = client.ClaimTask(ctx);
  ASSERT_FALSE(garbled.ok());
  EXPECT_THAT(garbled.error().Message(),
              StartsWith("error calling Quillbay: decoder: failed to unmarshal: "));
}

TEST_F(RunnerClientTest, ClaimRetriesServerErrors) {
  // Five 500s and then a 200 succeed within one ClaimTask, which takes six requests in all.
  for (int i = 0; i < 5; ++i) api->AnswerOnce(testing::kClaim, 500);
  api->AnswerOnce(
      testing::kClaim, 200,
      R"({"agent_version":"v","task_token":"t","resource_class":"r","allocation":"a"})");
  auto claim = client.ClaimTask(ctx);
  ASSERT_TRUE(claim.ok()) << claim.error().Message();
  EXPECT_EQ(api->Calls().size(), 6u);
}

TEST_F(RunnerClientTest, Unclaim) {
  api->AnswerOnce(testing::kUnclaim, 409);
  // The unclaim body carries the task's own token rather than the client's credential.
  EXPECT_EQ(client.UnclaimTask(ctx, "t-1", secret::String("task-tok")), ErrTaskRetriesExhausted());
  EXPECT_EQ(*Sent(0).body, R"({"task_id":"t-1","task_token":"task-tok"})");
  EXPECT_THAT(Sent(0).Header("User-Agent"), StartsWith("Quillbay-Machine-Runner/1.2.3"));
  api->AnswerOnce(testing::kUnclaim, 404);
  Error err = client.UnclaimTask(ctx, "t-1", secret::String("task-tok"));
  // Unlike claim, unclaim's other failures keep their HTTP error and code.
  ASSERT_NE(As<httpclient::HTTPError>(err), nullptr);
  EXPECT_EQ(As<httpclient::HTTPError>(err)->Code(), 404);
}

TEST_F(RunnerClientTest, ReleaseQueryAndCallsWithoutUserAgent) {
  api->AnswerOnce(testing::kRelease, 200,
                  R"({"url":"https://dl/x","checksum":"ab","version":"1.0.0-a"})");
  auto release = client.ResolveAgent(ctx, "", "linux", "amd64");
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(release->url, "https://dl/x");
  // Query parameters come out in name order, and an empty version is still sent.
  EXPECT_EQ(Sent(0).url, "https://runner.test/api/v2/tasks/download?arch=amd64&os=linux&version=");
  // "<absent>" is the value checked when the request carried no such header.
  EXPECT_EQ(Sent(0).Header("User-Agent"), "<absent>");

  ASSERT_FALSE(client.TaskCleanup(ctx));
  // The second and third recorded calls are the cleanup and step-output requests.
  ASSERT_FALSE(client.StepOutput(ctx, {{"al", 0, 5, 3}, "x"}));
  EXPECT_EQ(Sent(1).Header("User-Agent"), "<absent>");
  EXPECT_EQ(Sent(1).url, "https://runner.test/api/v2/task/event/cleanup");
  EXPECT_EQ(Sent(2).Header("User-Agent"), "<absent>");
  EXPECT_THAT(*Sent(2).body, HasSubstr("\"sequence_number\":3"));
}

TEST_F(RunnerClientTest, FailTaskIsCleanedAndWrapped) {
  // No answer is queued for this route and the call succeeds. The message "say \"hi\" <now>" loses
  // its quotes and angle brackets, becoming "say hi now", and is then Base64-encoded. The
  // timestamp is given in milliseconds.
  ASSERT_FALSE(client.FailTask(ctx, FromUnixMillis(42), "al", "say \"hi\" <now>"));
  EXPECT_EQ(*Sent(0).body, "{\"allocation\":\"al\",\"timestamp\":42,\"message\":\"" +
                               Base64("say hi now") + "\"}");
  // A 400 fails on the first try, and the error comes back wrapped with the route in its text.
  api->AnswerOnce(testing::kFail, 400);
  EXPECT_THAT(client.FailTask(ctx, FromUnixMillis(42), "al", "m").Message(),
              StartsWith("error calling Quillbay: the response from POST "
                         "/api/v2/task/event/fail was 400"));
}

TEST_F(RunnerClientTest, TaskConfigIsWrappedOnFailure) {
  // A 403 gives a wrapped error that still names the method, route and status text.
  api->AnswerOnce(testing::kTaskConfig, 403);
  auto config = client.TaskConfig(ctx);
  ASSERT_FALSE(config.ok());
  EXPECT_THAT(config.error().Message(), StartsWith("error calling Quillbay: the response from GET "
                                                   "/api/v2/task/config was 403 (Forbidden)"));
  EXPECT_THAT(Sent(0).Header("User-Agent"), StartsWith("Quillbay-"));
}

}  // namespace
}  // namespace quillbay::runner
