/*
 * Checks RegistryFor against a table of images. Checks Expand against a fake ECR fetch that
 * records each key it is asked with and answers with fixed credentials whose address is built from
 * the key's region. The environment holds a secret and a built-in variable with the same name,
 * IMAGE, to show which map wins.
 */
#include "job/envvars/envvars.h"

#include <gtest/gtest.h>

namespace quillbay::job::envvars {
namespace {

TEST(RegistryForTest, Table) {
  // Each case is image, given server address, expected registry; a non-empty address is returned
  // as given whatever the image.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"localhost:5000/team/app:1", "", "localhost:5000"},
      {"registry.example.com/app", "", "registry.example.com"},
      {"org/repo", "", std::string(kDockerHubRegistry)},
      {"ubuntu", "", std::string(kDockerHubRegistry)},
      {"", "", std::string(kDockerHubRegistry)},
      {"org/repo", "https://given.example/", "https://given.example/"},
  };
  for (const auto& [image, server, want] : cases) {
    EXPECT_EQ(RegistryFor(image, server), want) << image;
  }
}

class ExpandTest : public ::testing::Test {
 protected:
  std::unique_ptr<ecr::Authenticator> NewFakeAuthenticator() {
    return ecr::NewAuthenticator(
        {.fetch = [this](const Context&, const ecr::AWSAuthConfig& c) -> Result<AuthConfig> {
          asked_.push_back(c);
          AuthConfig out;
          out.username = "AWS";
          out.password = secret::String("ecr-password");
          out.server_address = "https://" + c.region + ".ecr";
          return out;
        }});
  }

  std::map<std::string, secret::String> secrets_ = {{"PASS", secret::String("s3cret")},
                                                    {"IMAGE", secret::String("secret/image")},
                                                    {"AWS_SECRET", secret::String("aws-secret")}};
  std::map<std::string, std::string> built_in_ = {{"REGISTRY", "registry.example.com:5000"},
                                                  {"IMAGE", "builtin/image"},
                                                  {"USER", "builder"},
                                                  {"KEY_ID", "AKID"}};
  std::vector<ecr::AWSAuthConfig> asked_;
};

TEST_F(ExpandTest, ExpandsImagesAndPlainCredentials) {
  std::vector<ContainerConfig> containers(5);
  containers[0].image = "${REGISTRY}/app";
  containers[0].auth = AuthConfig{"$USER", secret::String("$PASS"), secret::String("${NOPE}x"),
                                  "$USER@example.com", ""};
  containers[1].image = "org/repo:1";
  containers[1].auth = AuthConfig{};
  containers[2].image = "$IMAGE";  // the secret variable wins over the built-in one
  containers[3].image = "busybox";
  // The server address is itself expanded, and a given address wins over the image's Docker Hub
  // default.
  containers[3].auth = AuthConfig{"u", {}, {}, "", "${REGISTRY}"};
  // Command substitution and an unclosed "${" make these texts unexpandable, so each becomes ""
  // instead of failing the call. With an empty image, the registry falls back to Docker Hub.
  containers[4].image = "$(cat /etc/passwd)";
  containers[4].auth = AuthConfig{"`id`", secret::String("${PASS"), {}, "", ""};

  auto authenticator = NewFakeAuthenticator();
  ASSERT_FALSE(Expand(Context::Background(), *authenticator, containers,
                      Environment{&secrets_, &built_in_}));

  EXPECT_EQ(containers[0].image, "registry.example.com:5000/app");
  EXPECT_EQ(containers[0].auth->username, "builder");
  EXPECT_EQ(containers[0].auth->password.Value(), "s3cret");
  EXPECT_EQ(containers[0].auth->auth.Value(), "x");
  EXPECT_EQ(containers[0].auth->email, "builder@example.com");
  EXPECT_EQ(containers[0].auth->server_address, "registry.example.com:5000");
  EXPECT_EQ(containers[1].auth->server_address, kDockerHubRegistry);
  EXPECT_EQ(containers[2].image, "secret/image");
  EXPECT_FALSE(containers[2].auth.has_value());
  EXPECT_EQ(containers[3].auth->server_address, "registry.example.com:5000");
  EXPECT_EQ(containers[4].image, "");
  EXPECT_EQ(containers[4].auth->username, "");
  EXPECT_EQ(containers[4].auth->password.Value(), "");
  EXPECT_EQ(containers[4].auth->server_address, kDockerHubRegistry);
  // No container has AWS keys, so the fetch is never reached.
  EXPECT_TRUE(asked_.empty());
  EXPECT_FALSE(authenticator->Stop(Context::Background()));
}

TEST_F(ExpandTest, ExchangesAWSKeysForECRCredentials) {
  std::vector<ContainerConfig> containers(3);
  containers[0].image = "1234.dkr.ecr.cn-north-1.amazonaws.com.cn/${USER}:1";
  containers[0].auth = AuthConfig{"old", secret::String("old"), {}, "", "old.example"};
  containers[0].aws_auth =
      AWSAuth{"$KEY_ID", secret::String("$AWS_SECRET"), secret::String("${NOPE:-tok}")};
  containers[1].image = "1234.dkr.ecr.eu-west-1.amazonaws.com/app";
  // "$NOPE" expands to an empty key id. The test expects the authenticator to fail with
  // ErrAWSCredentialsNotFound without calling the fetch, so asked_ holds only one key.
  containers[1].aws_auth = AWSAuth{"$NOPE", secret::String("$AWS_SECRET"), {}};
  containers[2].image = "$IMAGE";

  auto authenticator = NewFakeAuthenticator();
  const Error err =
      Expand(Context::Background(), *authenticator, containers, Environment{&secrets_, &built_in_});
  EXPECT_EQ(err.Message(), "error authenticating with ecr: aws credentials not found");
  // Is still finds the authenticator's error inside the wrapped one, not only its text.
  EXPECT_TRUE(Is(err, ecr::ErrAWSCredentialsNotFound()));

  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], (ecr::AWSAuthConfig{"AKID", secret::String("aws-secret"),
                                           secret::String("tok"), "cn-north-1"}));
  EXPECT_EQ(containers[0].image, "1234.dkr.ecr.cn-north-1.amazonaws.com.cn/builder:1");
  EXPECT_EQ(containers[0].auth->username, "AWS");
  EXPECT_EQ(containers[0].auth->password.Value(), "ecr-password");
  EXPECT_EQ(containers[0].auth->server_address, "https://cn-north-1.ecr");
  // Expand writes the expanded AWS fields back into the container, not only into the key it sends.
  EXPECT_EQ(containers[0].aws_auth->access_key_id, "AKID");
  // The failing container is left without credentials; later ones are untouched.
  EXPECT_FALSE(containers[1].auth.has_value());
  EXPECT_EQ(containers[2].image, "$IMAGE");
}

}  // namespace
}  // namespace quillbay::job::envvars
