/*
 * Tests both modes by parsing a command line and environment through ParseCommandLine, the same
 * path start-up takes, and then reading what the resulting Mode hands to start-up: the admin
 * address, the shutdown delay, the debug flag, the driver bundle and the task service's settings.
 * The helpers give the parser a fixed environment, with a set working and home directory and a
 * lookup that either misses or reads a map, so results do not depend on the host. Kubernetes cases
 * need a task pod config file, written once into the test temp directory and named through
 * KUBE_TASK_POD_CONFIG. The last tests check the table of modes and which errors IsNormalStop
 * counts as a normal end.
 */
#include "cmd/mode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "cmd/run.h"
#include "cmd/setup.h"
#include "common/o11y/o11y.h"
#include "common/system/termination.h"

namespace quillbay::cmd {
namespace {

using namespace std::chrono_literals;

// The machine mode's settings as the command line gives them.
std::unique_ptr<Mode> ParseMachine(std::vector<std::string> args) {
  // The sub-command goes first, because a mode's flags are accepted only after its name (see the
  // unknown-flag case further down).
  args.insert(args.begin(), "machine");
  // Every environment lookup misses, so only the given flags and the mode's defaults decide the
  // values.
  config::Environment env{.get = [](const std::string&) { return std::nullopt; },
                          .working_dir = "/work",
                          .home_dir = "/home/u"};
  std::ostringstream out;
  // The build stamps feed only the version text, and out catches anything the parser prints.
  auto setup = ParseCommandLine({"1.0.0", "2026-01-01T00:00:00Z"}, args, env, out);
  EXPECT_TRUE(setup.ok()) << setup.error().Message();
  // Returning null lets each test stop at its ASSERT_NE instead of dereferencing a failed parse.
  if (!setup.ok()) return nullptr;
  EXPECT_EQ(setup->mode_name, "machine");
  return std::move(setup->mode);
}

TEST(MachineModeTest, FixedSettingsOfTheMode) {
  auto mode = ParseMachine({"--api.auth-token=t", "--runner.name=r", "--logging.level=debug"});
  ASSERT_NE(mode, nullptr);
  // Debug follows the debug log level, and without --admin.address the machine mode starts no
  // admin server; the one-second delay is not given by any flag here.
  EXPECT_TRUE(mode->IsDebug());
  EXPECT_EQ(mode->HealthCheckAddress(), "");
  EXPECT_EQ(mode->ServiceShutdownDelay(), 1s);

  // Giving the address turns the admin server on, at exactly that host:port.
  auto admin =
      ParseMachine({"--api.auth-token=t", "--runner.name=r", "--admin.address=127.0.0.1:9100"});
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->HealthCheckAddress(), "127.0.0.1:9100");
}

TEST(MachineModeTest, MakeDriverGivesTheMachineDriverAndOneToken) {
  auto mode = ParseMachine({"--api.auth-token=rc-token", "--runner.name=r"});
  ASSERT_NE(mode, nullptr);
  auto bundle = mode->MakeDriver(Context::Background());
  ASSERT_TRUE(bundle.ok());
  ASSERT_NE(bundle->driver, nullptr);
  EXPECT_TRUE(bundle->services.empty());
  // The machine mode serves one resource class keyed by the empty name, and that class's token is
  // the API auth token.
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
  // Neither value comes from a flag here: the mode sets one task at a time and leaves the check
  // off.
  EXPECT_EQ(c.max_concurrent_tasks, 1);
  EXPECT_FALSE(c.check_enabled);
  EXPECT_EQ(c.task_agent_override, "1.2.3");
  // Tracing is off because the level is not debug; the second parse below sets debug and turns it
  // on.
  EXPECT_FALSE(c.http_stats_tracing);
  EXPECT_TRUE(c.single_task_mode);
  EXPECT_EQ(c.idle_timeout, 10min);
  // ServiceConfig leaves system and driver null, and start-up fills them in.
  EXPECT_EQ(c.system, nullptr);
  EXPECT_EQ(c.driver, nullptr);

  // Without --runner.mode=single-task the runner keeps taking tasks, and the idle timeout defaults
  // to zero.
  auto continuous =
      ParseMachine({"--api.auth-token=t", "--runner.name=r", "--logging.level=debug"});
  ASSERT_NE(continuous, nullptr);
  EXPECT_FALSE(continuous->ServiceConfig().single_task_mode);
  EXPECT_EQ(continuous->ServiceConfig().idle_timeout, 0s);
  EXPECT_TRUE(continuous->ServiceConfig().http_stats_tracing);
}

// A task pod config file with one resource class.
const std::string& TaskPodConfigFile() {
  // The static initializer runs once per test binary, so the file is written once and every later
  // call returns the same path.
  static const std::string path = [] {
    std::string p = testing::TempDir() + "mode_test_pods.yaml";
    // One resource class with a token; the dump test below checks that this token does not show up
    // as a quoted value.
    std::ofstream(p) << "resourceClasses:\n  org/small:\n    token: tok\n";
    return p;
  }();
  return path;
}

// The command line and environment as given (no mode name added).
Result<Setup> ParseWithEnv(const std::vector<std::string>& args,
                           std::map<std::string, std::string> vars) {
  // The map is captured by value so the lookup outlives the caller's argument, and names missing
  // from it read as unset.
  config::Environment env{.get = [vars](const std::string& name) -> std::optional<std::string> {
                            auto it = vars.find(name);
                            if (it == vars.end()) return std::nullopt;
                            return it->second;
                          },
                          .working_dir = "/work",
                          .home_dir = "/home/u"};
  std::ostringstream out;
  return ParseCommandLine({"1.0.0", "2026-01-01T00:00:00Z"}, args, env, out);
}

// The kubernetes mode's settings with the task pod config file given in the environment.
std::unique_ptr<Mode> ParseKubernetes(std::vector<std::string> args) {
  args.insert(args.begin(), "kubernetes");
  // Kubernetes settings have no environment prefix, so the bare variable name reaches the task pod
  // config setting.
  auto setup = ParseWithEnv(args, {{"KUBE_TASK_POD_CONFIG", TaskPodConfigFile()}});
  EXPECT_TRUE(setup.ok()) << setup.error().Message();
  if (!setup.ok()) return nullptr;
  EXPECT_EQ(setup->mode_name, "kubernetes");
  return std::move(setup->mode);
}

TEST(KubernetesModeTest, NoArgumentsAndOnlyTheTaskPodConfigSelectsItWithDefaults) {
  // With no arguments the parser picks the default mode, kubernetes, so everything checked below
  // comes from defaults and the pod file alone.
  auto setup = ParseWithEnv({}, {{"KUBE_TASK_POD_CONFIG", TaskPodConfigFile()}});
  ASSERT_TRUE(setup.ok()) << setup.error().Message();
  EXPECT_EQ(setup->mode_name, "kubernetes");
  ASSERT_NE(setup->mode, nullptr);
  const Mode& mode = *setup->mode;
  // The default admin address has an empty host part and port 7623.
  EXPECT_EQ(mode.HealthCheckAddress(), ":7623");
  EXPECT_EQ(mode.ServiceShutdownDelay(), 10s);
  EXPECT_FALSE(mode.IsDebug());
  EXPECT_EQ(mode.O11yConfig().level, "info");
  service::Config c = mode.ServiceConfig();
  EXPECT_EQ(c.runner_api_url, "https://runner.quillbay.io");
  EXPECT_EQ(c.agent_name, "kube-runner");
  EXPECT_EQ(c.task_agent_dir, "");
  EXPECT_EQ(c.max_run_time, 5h);
  // The check is off by default, but it still keeps its threshold and interval defaults for when
  // --check-enabled is given.
  EXPECT_EQ(c.max_concurrent_tasks, 20);
  EXPECT_FALSE(c.check_enabled);
  EXPECT_EQ(c.check_threshold, 3);
  EXPECT_EQ(c.check_interval, 15min);
  EXPECT_EQ(c.task_agent_override, "");
  EXPECT_FALSE(c.http_stats_tracing);
  EXPECT_FALSE(c.single_task_mode);
  EXPECT_EQ(c.idle_timeout, 0s);
  EXPECT_EQ(c.system, nullptr);
  EXPECT_EQ(c.driver, nullptr);
  // The service settings carry no tokens yet; MakeDriver supplies them and start-up copies them
  // in.
  EXPECT_TRUE(c.tokens_by_resource_class_name.empty());
  // The debug dump opens with the record name from the table of modes, and the token read from the
  // pod file must not appear in it as a quoted value.
  EXPECT_TRUE(setup->dump.starts_with("kubernetes.AgentConfig{\n")) << setup->dump;
  EXPECT_EQ(setup->dump.find("tok\""), std::string::npos) << setup->dump;
}

TEST(KubernetesModeTest, SettingsMadeIntoTheServiceConfig) {
  auto mode = ParseKubernetes(
      {"--runner-api=https://api.example", "--agent-name=k1", "--max-run-time=2h",
       "--max-concurrent-tasks=3", "--check-enabled", "--check-threshold=4", "--check-interval=1m",
       "--debug.task-agent-version=1.2.3", "--o11y.level=debug", "--kube.shared-task-volume=agents",
       "--host=127.0.0.1", "--admin-port=9000", "--shutdown-delay=30s"});
  ASSERT_NE(mode, nullptr);
  // --host and --admin-port are joined into host:port.
  EXPECT_EQ(mode->HealthCheckAddress(), "127.0.0.1:9000");
  EXPECT_EQ(mode->ServiceShutdownDelay(), 30s);
  EXPECT_TRUE(mode->IsDebug());
  service::Config c = mode->ServiceConfig();
  EXPECT_EQ(c.runner_api_url, "https://api.example");
  EXPECT_EQ(c.agent_name, "k1");
  // Naming a shared task volume sets the task agent directory to /task-agent; by default it is
  // empty.
  EXPECT_EQ(c.task_agent_dir, "/task-agent");
  EXPECT_EQ(c.max_run_time, 2h);
  EXPECT_EQ(c.max_concurrent_tasks, 3);
  EXPECT_TRUE(c.check_enabled);
  EXPECT_EQ(c.check_threshold, 4);
  EXPECT_EQ(c.check_interval, 1min);
  EXPECT_EQ(c.task_agent_override, "1.2.3");
  // HTTP stats tracing follows the debug level set through --o11y.level.
  EXPECT_TRUE(c.http_stats_tracing);
  EXPECT_FALSE(c.single_task_mode);
}

TEST(KubernetesModeTest, DebugOnlyAtTheDebugLevel) {
  // Every level other than debug leaves both the debug flag and HTTP tracing off.
  for (std::string level : {"info", "warn", "error"}) {
    auto mode = ParseKubernetes({"--o11y.level=" + level});
    ASSERT_NE(mode, nullptr);
    EXPECT_FALSE(mode->IsDebug()) << level;
    EXPECT_FALSE(mode->ServiceConfig().http_stats_tracing) << level;
  }
}

// Outside a cluster and without LOCAL_DEVELOPMENT, the driver finds no cluster to talk to.
TEST(KubernetesModeTest, MakeDriverNeedsACluster) {
  // Either variable could let the driver find a cluster, and then the expected failure would not
  // happen.
  if (getenv("KUBERNETES_SERVICE_HOST") != nullptr || getenv("LOCAL_DEVELOPMENT") != nullptr) {
    GTEST_SKIP() << "running inside a cluster or with LOCAL_DEVELOPMENT set";
  }
  auto mode = ParseKubernetes({});
  ASSERT_NE(mode, nullptr);
  auto bundle = mode->MakeDriver(Context::Background());
  ASSERT_FALSE(bundle.ok());
  // The message is the driver's own client error with the loader's cause; MakeDriver does not wrap
  // it, because start-up adds "failed to make driver".
  EXPECT_EQ(bundle.error().Message(),
            "cannot create clients: unable to find in-cluster configuration: unable to load "
            "in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must "
            "be defined");
}

TEST(KubernetesModeTest, RefusedWithTheModeName) {
  std::string empty_map = testing::TempDir() + "mode_test_empty_map.yaml";
  // An empty resourceClasses map fails validation the same way as having no pod file at all.
  std::ofstream(empty_map) << "resourceClasses: {}\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
  } cases[] = {
      {{}, {}, "kubernetes: must set at least one resourceClass"},
      {{},
       {{"KUBE_TASK_POD_CONFIG", empty_map}},
       "kubernetes: must set at least one resourceClass"},
      // Kubernetes settings are not read from the machine mode's prefixed names.
      {{},
       {{"QUILLBAY_RUNNER_KUBE_TASK_POD_CONFIG", TaskPodConfigFile()}},
       "kubernetes: must set at least one resourceClass"},
      // Flags of the mode come after its name.
      {{"--agent-name=x"},
       {{"KUBE_TASK_POD_CONFIG", TaskPodConfigFile()}},
       "unknown flag --agent-name"},
  };
  // No mode name is added, so the default mode is chosen. A prefixed variable is ignored by it,
  // and a mode flag given before any mode name is refused outright instead of being passed to the
  // default mode.
  for (const Case& c : cases) {
    auto setup = ParseWithEnv(c.args, c.env);
    ASSERT_FALSE(setup.ok()) << c.message;
    EXPECT_EQ(setup.error().Message(), c.message);
  }
}

TEST(ModesTest, KubernetesIsTheDefaultAndEveryModeHasARecord) {
  int defaults = 0;
  // Exactly one spec may be the default, and it must be kubernetes; every spec needs a record name
  // for the dump and a make that returns a mode.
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
  // Wrapping keeps the identity, so a wrapped Terminated still counts. A fresh warning with the
  // same text does not count, and neither does an empty Error.
  EXPECT_TRUE(IsNormalStop(termination::Terminated()));
  EXPECT_TRUE(IsNormalStop(Wrap(termination::Terminated(), "system: run")));
  EXPECT_FALSE(IsNormalStop(Error::New("remote command connection unexpectedly terminated")));
  EXPECT_FALSE(IsNormalStop(o11y::NewWarning("terminated")));
  EXPECT_FALSE(IsNormalStop(Error()));
}

}  // namespace
}  // namespace quillbay::cmd
