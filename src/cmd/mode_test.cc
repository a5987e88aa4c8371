#include <gtest/gtest.h>

#include <sstream>

#include "cmd/mode.h"
#include "cmd/run.h"
#include "cmd/setup.h"
#include "common/o11y/o11y.h"
#include "common/system/termination.h"

namespace quillbay::cmd {
namespace {

using namespace std::chrono_literals;

// The machine mode's settings as the command line gives them.
std::unique_ptr<Mode> ParseMachine(std::vector<std::string> args) {
  args.insert(args.begin(), "machine");
  config::Environment env{.get = [](const std::string&) { return std::nullopt; },
                          .working_dir = "/work",
                          .home_dir = "/home/u"};
  std::ostringstream out;
  auto setup = ParseCommandLine({"1.0.0", "2026-01-01T00:00:00Z"}, args, env, out);
  EXPECT_TRUE(setup.ok()) << setup.error().Message();
  if (!setup.ok()) return nullptr;
  EXPECT_EQ(setup->mode_name, "machine");
  return std::move(setup->mode);
}

TEST(MachineModeTest, FixedSettingsOfTheMode) {
  auto mode = ParseMachine({"--api.auth-token=t", "--runner.name=r", "--logging.level=debug"});
  ASSERT_NE(mode, nullptr);
  EXPECT_TRUE(mode->IsDebug());
  EXPECT_EQ(mode->HealthCheckAddress(), "");
  EXPECT_EQ(mode->ServiceShutdownDelay(), 1s);
}

TEST(MachineModeTest, MakeDriverGivesTheMachineDriverAndOneToken) {
  auto mode = ParseMachine({"--api.auth-token=rc-token", "--runner.name=r"});
  ASSERT_NE(mode, nullptr);
  auto bundle = mode->MakeDriver(Context::Background());
  ASSERT_TRUE(bundle.ok());
  ASSERT_NE(bundle->driver, nullptr);
  EXPECT_TRUE(bundle->services.empty());
  ASSERT_EQ(bundle->tokens_by_resource_class_name.size(), 1u);
  EXPECT_EQ(bundle->tokens_by_resource_class_name.at("").Value(), "rc-token");
  EXPECT_EQ(bundle->driver->Platform().agent_type, "Machine-Runner");
}

TEST(MachineModeTest, ServiceConfigTakesTheRunnerSettingsAndFixesTheRest) {
  auto mode = ParseMachine({"--api.auth-token=t", "--api.url=https://api.example",
                            "--runner.name=r1", "--runner.task-agent-directory=/var/lib/agents",
                            "--runner.max-run-time=2h", "--debug.task-agent-version=1.2.3",
                            "--runner.mode=single-task", "--runner.idle-timeout=10m"});
  ASSERT_NE(mode, nullptr);
  service::Config c = mode->ServiceConfig();
  EXPECT_EQ(c.runner_api_url, "https://api.example");
  EXPECT_EQ(c.agent_name, "r1");
  EXPECT_EQ(c.task_agent_dir, "/var/lib/agents");
  EXPECT_EQ(c.max_run_time, 2h);
  EXPECT_EQ(c.max_concurrent_tasks, 1);
  EXPECT_FALSE(c.check_enabled);
  EXPECT_EQ(c.task_agent_override, "1.2.3");
  EXPECT_FALSE(c.http_stats_tracing);
  EXPECT_TRUE(c.single_task_mode);
  EXPECT_EQ(c.idle_timeout, 10min);
  EXPECT_EQ(c.system, nullptr);
  EXPECT_EQ(c.driver, nullptr);

  auto continuous = ParseMachine({"--api.auth-token=t", "--runner.name=r", "--logging.level=debug"});
  ASSERT_NE(continuous, nullptr);
  EXPECT_FALSE(continuous->ServiceConfig().single_task_mode);
  EXPECT_EQ(continuous->ServiceConfig().idle_timeout, 0s);
  EXPECT_TRUE(continuous->ServiceConfig().http_stats_tracing);
}

TEST(ModesTest, KubernetesIsTheDefaultAndEveryModeHasARecord) {
  int defaults = 0;
  for (const ModeSpec& spec : Modes()) {
    if (spec.is_default) {
      ++defaults;
      EXPECT_EQ(spec.name, "kubernetes");
    }
    EXPECT_FALSE(spec.record_name.empty()) << spec.name;
    EXPECT_NE(spec.make(), nullptr) << spec.name;
  }
  EXPECT_EQ(defaults, 1);
}

// Only the "terminated" warning itself ends the run normally; an error that merely says the
// word (a lost connection) is a failure.
TEST(RunTest, OnlyTheTerminationWarningIsANormalStop) {
  EXPECT_TRUE(IsNormalStop(termination::Terminated()));
  EXPECT_TRUE(IsNormalStop(Wrap(termination::Terminated(), "system: run")));
  EXPECT_FALSE(IsNormalStop(Error::New("remote command connection unexpectedly terminated")));
  EXPECT_FALSE(IsNormalStop(o11y::NewWarning("terminated")));
  EXPECT_FALSE(IsNormalStop(Error()));
}

}  // namespace
}  // namespace quillbay::cmd
