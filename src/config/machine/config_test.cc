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

TEST(AgentConfigTest, ServiceConfigTakesTheRunnerSettingsAndFixesTheRest) {
  AgentConfig config;
  config.api.url = "https://api.example";
  config.runner.name = "r1";
  config.runner.task_agent_dir = "/var/lib/agents";
  config.runner.max_run_time = std::chrono::hours(2);
  config.debug.task_agent_version = "1.2.3";
  service::Config c = config.ServiceConfig();
  EXPECT_EQ(c.runner_api_url, "https://api.example");
  EXPECT_EQ(c.agent_name, "r1");
  EXPECT_EQ(c.task_agent_dir, "/var/lib/agents");
  EXPECT_EQ(c.max_run_time, std::chrono::hours(2));
  EXPECT_EQ(c.max_concurrent_tasks, 1);
  EXPECT_FALSE(c.check_enabled);
  EXPECT_EQ(c.task_agent_override, "1.2.3");
  EXPECT_FALSE(c.http_stats_tracing);
  EXPECT_EQ(c.system, nullptr);
  EXPECT_EQ(c.driver, nullptr);
  config.o11y.level = "debug";
  EXPECT_TRUE(config.ServiceConfig().http_stats_tracing);
}

}  // namespace
}  // namespace quillbay::config::machine
