/*
 * Checks UnMarshal on a full description with two containers, including its plain and secret
 * credential fields. It then checks that Marshal redacts the secrets and leaves out empty members.
 * A second test covers an empty object and four inputs that each must fail with the "job
 * unmarshal: " prefix.
 */
#include "job/job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillbay::job {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(JobTest, DecodesContainersAndCredentials) {
  auto d = UnMarshal(R"({
    "working_directory": "~/project", "unknown": [1],
    "docker": [
      {"name": "main", "image": "cimg/base:stable", "user": "builder", "tty": true,
       "command": ["bash"], "entrypoint": ["/bin/sh", "-c"], "environment": {"A": "1"},
       "auth": {"username": "u", "password": "p4ss", "serveraddress": "r.example"}},
      {"image": "123.dkr.ecr.us-east-1.amazonaws.com/x",
       "aws_auth": {"aws_access_key_id": "AKID", "aws_secret_access_key": "s3cr3t"}}
    ]})");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->working_directory, "~/project");
  ASSERT_EQ(d->containers.size(), 2u);
  EXPECT_EQ(d->PrimaryContainerUser(), "builder");
  const auto& main = d->containers[0];
  EXPECT_TRUE(main.tty);
  EXPECT_EQ(main.entrypoint, (std::vector<std::string>{"/bin/sh", "-c"}));
  EXPECT_EQ(main.environment.at("A"), "1");
  ASSERT_TRUE(main.auth);
  EXPECT_EQ(main.auth->password.Value(), "p4ss");
  EXPECT_EQ(main.auth->server_address, "r.example");
  EXPECT_FALSE(main.aws_auth);
  ASSERT_TRUE(d->containers[1].aws_auth);
  EXPECT_EQ(d->containers[1].aws_auth->secret_access_key.Value(), "s3cr3t");
  // An absent aws_session_token decodes to an empty secret.
  EXPECT_TRUE(d->containers[1].aws_auth->session_token.empty());

  std::string text = Marshal(*d);
  EXPECT_THAT(text, Not(HasSubstr("p4ss")));
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
  // Redacted secrets read "REDACTED". Members follow Marshal's order with the absent "auth" and
  // "email" left out, so the password sits right between username and serveraddress.
  EXPECT_THAT(text, HasSubstr(R"("auth":{"username":"u","password":"REDACTED","serveraddress")"));
  EXPECT_THAT(text, Not(HasSubstr("working_dir\"")));  // left out when empty
}

TEST(JobTest, EmptyAndInvalid) {
  auto empty = UnMarshal("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->containers.empty());
  EXPECT_EQ(empty->PrimaryContainerUser(), "");
  // Each bad input fails in its own way: truncated text, an array at the top, "docker" as an
  // object, and "tty" as a string.
  for (const char* bad : {"{", "[]", R"({"docker": {}})", R"({"docker": [{"tty": "yes"}]})"}) {
    auto d = UnMarshal(bad);
    ASSERT_FALSE(d.ok()) << bad;
    EXPECT_THAT(d.error().Message(), StartsWith("job unmarshal: ")) << bad;
  }
}

}  // namespace
}  // namespace quillbay::job
