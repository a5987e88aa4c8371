/*
 * Checks two things about AgentConfig::Validate: token errors are reported before runner errors,
 * and an admin address passes when it is empty or when it is a host:port with a decimal port up to
 * 65535.
 */
#include "config/machine/config.h"

#include <gtest/gtest.h>

namespace quillbay::config::machine {
namespace {

TEST(AgentConfigTest, ValidateChecksTheTokenBeforeTheRunner) {
  struct Case {
    std::string token;
    std::string message;
  } cases[] = {
      {"", "api.auth_token must be set"},
      {"  << AUTH_TOKEN >>\t", "api.auth_token cannot have the value '<< AUTH_TOKEN >>'"},
      {"x << AUTH_TOKEN >>", "runner.name must be set"},
      {"token", "runner.name must be set"},
  };
  // Only the token is set in each case, so a token that passes shows up as the runner's first
  // rule, the empty name. That is how these cases see that the token check runs first, and that a
  // token merely containing the sentinel is not rejected.
  for (const auto& c : cases) {
    AgentConfig config;
    config.api.auth_token = secret::String(c.token);
    EXPECT_EQ(config.Validate().Message(), c.message) << c.token;
  }
  AgentConfig ok;
  ok.api.auth_token = secret::String("token");
  ok.runner.name = "r";
  EXPECT_FALSE(ok.Validate());
}

TEST(AgentConfigTest, AdminAddressIsOptionalButMustHaveAPort) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},           {"127.0.0.1:9100", true}, {":9100", true},
      {"[::1]:9100", true}, {"127.0.0.1", false},     {"host:", false},
      {"host:http", false}, {"host:65536", false},    {"host:123456", false},
  };
  // Token and name are set to passing values, so any error comes from the admin address, and the
  // message quotes the address exactly as given.
  for (const auto& [address, valid] : cases) {
    AgentConfig config;
    config.api.auth_token = secret::String("token");
    config.runner.name = "r";
    config.admin.address = address;
    Error err = config.Validate();
    EXPECT_EQ(!err, valid) << address;
    if (err) {
      EXPECT_EQ(err.Message(), "admin.address must be host:port, got \"" + address + "\"");
    }
  }
}

}  // namespace
}  // namespace quillbay::config::machine
