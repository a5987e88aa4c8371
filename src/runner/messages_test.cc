/*
 * Checks the exact JSON text of each outgoing body, including member order and HTML escaping. It
 * also covers Base64 padding, decoding answers that carry unknown and wrong-typed members, task id
 * splitting, validation of version, platform and arch, and the user agent and platform text.
 */
#include "runner/messages.h"

#include <gtest/gtest.h>

namespace quillbay::runner {
namespace {

TEST(MessagesTest, ClaimBodyInWireOrderWithEmptyIP) {
  EXPECT_EQ(EncodeClaimRequest({"r1", "1.2.3", "host-a"}),
            R"({"name":"r1","hostname":"host-a","ip":"","version":"1.2.3"})");
}

TEST(MessagesTest, FailureMessageLosesMarkupCharactersAndIsBase64) {
  Time at = FromUnixMillis(1714558830123);
  EXPECT_EQ(EncodeFailure("alloc-1", at, R"(it's <b>"bad"</b> & worse)"),
            R"({"allocation":"alloc-1","timestamp":1714558830123,"message":")" +
                Base64("its bbad/b  worse") + R"("})");
  // An empty message encodes to an empty Base64 string.
  EXPECT_EQ(EncodeFailure("a", at, ""),
            R"({"allocation":"a","timestamp":1714558830123,"message":""})");
}

TEST(MessagesTest, StepEventsCarryTheSequenceNumber) {
  Step step{"alloc", 0, 1000, 3};
  EXPECT_EQ(EncodeStepOutput({step, "hello\n"}),
            R"({"step":{"allocation":"alloc","step_id":0,"timestamp":1000,"sequence_number":3},)"
            R"("out":"aGVsbG8K"})");
  // Attribute values are given in field order: type, name, parallel, phase, command, background,
  // insignificant.
  StepStart start{step, {"task-lifecycle", "Task lifecycle", false, "", "", false, true}};
  EXPECT_EQ(EncodeStepStart(start),
            R"({"step":{"allocation":"alloc","step_id":0,"timestamp":1000,"sequence_number":3},)"
            R"("attributes":{"type":"task-lifecycle","name":"Task lifecycle","parallel":false,)"
            R"("phase":"","command":"","background":false,"insignificant":true}})");
  EXPECT_EQ(EncodeStepEnd({step, {"success", "0"}}),
            R"({"step":{"allocation":"alloc","step_id":0,"timestamp":1000,"sequence_number":3},)"
            R"("attributes":{"result":"success","exit_code":"0"}})");
}

TEST(MessagesTest, HtmlSensitiveCharactersAreEscaped) {
  EXPECT_EQ(EncodeClaimRequest({"a<b>&c", "v", "h"}),
            R"({"name":"a\u003cb\u003e\u0026c","hostname":"h","ip":"","version":"v"})");
  EXPECT_EQ(EncodeUnclaim("t-1", secret::String("tok")), R"({"task_id":"t-1","task_token":"tok"})");
}

TEST(MessagesTest, Base64) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\x00", "/wA="}};
  for (const auto& c : cases) {
    // The length stops at the embedded NUL, so one is added for the "\xff\x00" case to include the
    // zero byte, giving "/wA=".
    EXPECT_EQ(Base64(std::string_view(
                  c.in, std::char_traits<char>::length(c.in) + (c.in[0] == '\xff' ? 1 : 0))),
              c.out);
  }
}

TEST(MessagesTest, DecodeAnswers) {
  auto claim =
      DecodeTaskClaim(R"({"agent_version":"1.0.1-abc","task_token":"tt","resource_class":"org/rc",)"
                      R"("allocation":"al","extra":1})");
  ASSERT_TRUE(claim.ok());
  EXPECT_EQ(claim->agent_version, "1.0.1-abc");
  EXPECT_EQ(claim->task_token.Value(), "tt");
  EXPECT_EQ(claim->resource_class, "org/rc");
  EXPECT_EQ(claim->allocation, "al");
  // A number where a string is expected fails the whole decode.
  EXPECT_FALSE(DecodeTaskClaim(R"({"task_token":5})").ok());
  EXPECT_FALSE(DecodeTaskClaim("not json").ok());

  auto config = DecodeTaskConfig(
      R"({"task_id":"job-2","task":{"ssh_public_keys":[{"user_id":"u","public_key":"k"}]},)"
      R"("job":{"config":{"steps":[1,2]}},)"
      R"("environment":{"secret":{"S":"v"},"built_in":{"B":"w"}}})");
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_TRUE(config->IsSSHEnabled());
  EXPECT_EQ(config->job_config, R"({"steps":[1,2]})");
  EXPECT_EQ(config->secret_env.at("S").Value(), "v");
  EXPECT_EQ(config->built_in_env.at("B"), "w");
  auto bare = DecodeTaskConfig(R"({"task_id":"t"})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->IsSSHEnabled());

  auto release = DecodeRelease(R"({"url":"https://x/a","checksum":"ab","version":"1.0.0-a"})");
  ASSERT_TRUE(release.ok());
  EXPECT_EQ(release->url, "https://x/a");
}

TEST(MessagesTest, TaskRef) {
  struct Case {
    const char* id;
    std::string job;
    int64_t index;
  } cases[] = {{"word-2", "word", 2},
               {"word", "word", 0},
               {"word-x-3", "word", 0},
               {"a-12-b", "a", 12},
               {"", "", 0}};
  for (const auto& c : cases) {
    TaskConfig config;
    config.task_id = c.id;
    EXPECT_EQ(config.TaskRef(), std::make_pair(c.job, c.index)) << c.id;
  }
}

TEST(MessagesTest, RequirementsValidate) {
  struct Case {
    Requirements r;
    const char* message;
  } cases[] = {
      {{"", "linux", "amd64"}, ""},
      {{"1.2.3-abc123", "linux", "amd64"}, ""},
      {{"1.2.3-canary-abc", "linux", "amd64"}, ""},
      {{"1.2.3-dev-0f", "linux", "amd64"}, ""},
      {{"1.2.3-server-4.12-0f", "linux", "amd64"}, ""},
      {{"1.2.3", "linux", "amd64"}, "version is invalid"},
      {{"1.2-abc", "linux", "amd64"}, "version is invalid"},
      {{"1.2.3-XYZ", "linux", "amd64"}, "version is invalid"},
      {{"1.2.3-server-44.1-0f", "linux", "amd64"}, "version is invalid"},
      {{"", "", "amd64"}, "platform is required"},
      {{"", "linux", ""}, "arch is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.Validate().Message(), c.message) << c.r.version;
  // std::map orders keys alphabetically; the empty version is still present.
  EXPECT_EQ(
      (Requirements{"", "linux", "amd64"}.QueryParams()),
      (std::map<std::string, std::string>{{"arch", "amd64"}, {"os", "linux"}, {"version", ""}}));
}

TEST(MessagesTest, UserAgentAndPlatformText) {
  // Populate supplies linux and amd64; the test then overrides the platform version and
  // virtualization.
  ClientInfo info{Populate("Machine-Runner"), {"r", "1.2.3", "h"}};
  info.platform.version = "Debian 12";
  info.platform.virtualization = "kvm";
  EXPECT_EQ(info.UserAgent(), "Quillbay-Machine-Runner/1.2.3 (linux; amd64; Debian 12; kvm)");
  EXPECT_EQ(info.platform.String(),
            "Machine-Runner (os: linux; arch: amd64; version: Debian 12; virtualization: kvm)");
}

}  // namespace
}  // namespace quillbay::runner
