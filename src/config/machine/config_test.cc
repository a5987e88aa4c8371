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

TEST(AgentConfigTest, FixedSettingsOfTheMode) {
  AgentConfig config;
  config.o11y.level = "debug";
  EXPECT_TRUE(config.IsDebug());
  EXPECT_EQ(config.HealthCheckAddress(), "");
  EXPECT_EQ(config.ServiceShutdownDelay(), std::chrono::seconds(1));
}

TEST(AgentConfigTest, MakeDriverGivesTheMachineDriverAndOneToken) {
  AgentConfig config;
  config.api.auth_token = secret::String("rc-token");
  config.runner.task_mode = "single-task";
  auto agent = config.MakeDriver(Context::Background());
  ASSERT_TRUE(agent.ok());
  ASSERT_NE(agent->driver, nullptr);
  EXPECT_TRUE(agent->services.empty());
  ASSERT_EQ(agent->tokens_by_resource_class_name.size(), 1u);
  EXPECT_EQ(agent->tokens_by_resource_class_name.at("").Value(), "rc-token");
  EXPECT_TRUE(agent->driver->Features().SingleTaskModeActive());
  EXPECT_EQ(agent->driver->Platform().agent_type, "Machine-Runner");
}

}  // namespace
}  // namespace quillbay::config::machine
