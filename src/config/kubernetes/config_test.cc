/*
 * Drives AgentConfig through the settings Parser as the default "kubernetes" command, with
 * variables taken from a map instead of the process environment and task pod config files written
 * to the test temporary directory. Parse binds the record with no environment prefix, runs the
 * command's validation and returns the record with any error. The tests then check the defaults,
 * the name of each environment variable, the precedence of flags over variables, the exact refusal
 * messages, the help text, and the dump with its redacted tokens.
 */
#include "config/kubernetes/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace quillbay::config::kubernetes {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The ofstream is a temporary, so it is flushed and closed at the end of the statement and the
// file is complete before the path is returned; an existing file of that name is overwritten.
std::string WriteFile(const std::string& name, const std::string& content) {
  std::string path = testing::TempDir() + "kconf_" + name;
  std::ofstream(path) << content;
  return path;
}

// A task pod config file with one resource class.
const std::string& ValidFile() {
  // Written once per test process, on the first call; later calls return the same path without
  // writing again.
  static const std::string path =
      WriteFile("valid.yaml", "resourceClasses:\n  org/small:\n    token: tok-1\n");
  return path;
}

using Env = std::map<std::string, std::string>;

// The record parsed as the kubernetes command with args after its name; no environment prefix.
struct Parsed {
  AgentConfig config;
  // Default-constructed, it tests false; it holds an error only when parsing failed.
  Error error;
};
// The record is on the heap so that the pointer captured by the bind and validate callbacks refers
// to the very object handed back.
std::unique_ptr<Parsed> Parse(std::vector<std::string> args, const Env& vars) {
  // The command name comes first, so args holds only what follows "kubernetes".
  args.insert(args.begin(), "kubernetes");
  auto parsed = std::make_unique<Parsed>();
  AgentConfig* config = &parsed->config;
  // Bind is called directly rather than through an embedding, so every setting keeps the exact
  // environment name it declares.
  Parser parser({.name = "quillbay-runner"});
  parser.AddCommand({.name = "kubernetes",
                     .is_default = true,
                     .bind = [config](Binder& b) { config->Bind(b); },
                     .validate = [config] { return config->Validate(); }});
  // Only names in vars are set and any other name reads as unset; vars is captured by copy.
  Environment env{.get = [vars](const std::string& name) -> std::optional<std::string> {
                    auto it = vars.find(name);
                    if (it == vars.end()) return std::nullopt;
                    return it->second;
                  },
                  .working_dir = "/work",
                  .home_dir = "/home/u"};
  // Help or version text written by the parser lands here and is ignored.
  std::ostringstream out;
  auto outcome = parser.Parse(args, env, out);
  // On success the default Error stays in place, which the tests read as "no error".
  if (!outcome.ok()) parsed->error = outcome.error();
  return parsed;
}

// Only the task pod config is given, because a run without one is refused with "must set at least
// one resourceClass".
TEST(AgentConfigTest, DefaultsWithOnlyTheTaskPodConfigSet) {
  auto p = Parse({}, {{"KUBE_TASK_POD_CONFIG", ValidFile()}});
  ASSERT_FALSE(p->error) << p->error.Message();
  const AgentConfig& c = p->config;
  EXPECT_EQ(c.o11y.level, "info");
  EXPECT_EQ(c.o11y.format, "color");
  EXPECT_EQ(c.o11y.file, "-");
  EXPECT_EQ(c.debug.task_agent_version, "");
  EXPECT_EQ(c.runner_api, "https://runner.quillbay.io");
  EXPECT_EQ(c.agent_name, "kube-runner");
  EXPECT_EQ(c.max_run_time, 5h);
  EXPECT_EQ(c.max_concurrent_tasks, 20);
  EXPECT_EQ(c.admin_api_port, 7623);
  EXPECT_EQ(c.listen_host, "");
  // The empty listen host joins the default port 7623 to give ":7623".
  EXPECT_EQ(c.AdminAPIAddr(), ":7623");
  EXPECT_EQ(c.shutdown_delay, 10s);
  EXPECT_FALSE(c.check_enabled);
  EXPECT_EQ(c.check_threshold, 3);
  EXPECT_EQ(c.check_interval, 15min);
  EXPECT_FALSE(c.IsDebug());

  const DriverConfig& d = c.driver;
  EXPECT_EQ(d.config.config_file, "~/.kube/config");  // left for the driver to expand
  EXPECT_EQ(d.config.namespace_name, "quillbay");
  EXPECT_TRUE(d.token_secrets.empty());
  ASSERT_EQ(d.task_pod_config.resource_classes.size(), 1u);
  // "tok-1" is the token written by ValidFile for class "org/small".
  EXPECT_EQ(d.task_pod_config.resource_classes.at("org/small").token.Value(), "tok-1");
  EXPECT_TRUE(d.autodetect_platform);
  EXPECT_FALSE(d.disable_pod_deletion_on_task_cleanup);
  EXPECT_EQ(d.shared_task_volume, "");
  EXPECT_TRUE(d.gc.enabled);
  EXPECT_EQ(d.gc.interval, 3min);
  EXPECT_EQ(d.gc.threshold, 5h + 5min);
  EXPECT_EQ(d.logging.image, "");
  EXPECT_EQ(d.logging.secret, "");
  EXPECT_FALSE(d.ssh.is_enabled);
  EXPECT_EQ(d.ssh.gateway_name, "");
  EXPECT_EQ(d.ssh.service_name, "");
}

// Each environment variable lands in its own field: the names carry no mode prefix.
TEST(AgentConfigTest, EnvironmentNames) {
  // Each case sets one variable on top of the valid task pod config file, and its check reads the
  // field that variable feeds.
  struct Case {
    std::string var, value;
    std::function<void(const AgentConfig&)> check;
  } cases[] = {
      {"O11Y_LEVEL", "debug", [](const AgentConfig& c) { EXPECT_TRUE(c.IsDebug()); }},
      {"O11Y_FORMAT", "json", [](const AgentConfig& c) { EXPECT_EQ(c.o11y.format, "json"); }},
      {"O11Y_FILE", "/var/log/r.log",
       [](const AgentConfig& c) { EXPECT_EQ(c.o11y.file, "/var/log/r.log"); }},
      {"DEBUG_TASK_AGENT_VERSION", "1.2.3",
       [](const AgentConfig& c) { EXPECT_EQ(c.debug.task_agent_version, "1.2.3"); }},
      {"RUNNER_API", "https://api.example",
       [](const AgentConfig& c) { EXPECT_EQ(c.runner_api, "https://api.example"); }},
      {"AGENT_NAME", "k1", [](const AgentConfig& c) { EXPECT_EQ(c.agent_name, "k1"); }},
      {"MAX_RUN_TIME", "2h", [](const AgentConfig& c) { EXPECT_EQ(c.max_run_time, 2h); }},
      {"MAX_CONCURRENT_TASKS", "7",
       [](const AgentConfig& c) { EXPECT_EQ(c.max_concurrent_tasks, 7); }},
      {"ADMIN_API_PORT", "9000", [](const AgentConfig& c) { EXPECT_EQ(c.admin_api_port, 9000); }},
      {"LISTEN_HOST", "127.0.0.1",
       [](const AgentConfig& c) { EXPECT_EQ(c.AdminAPIAddr(), "127.0.0.1:7623"); }},
      {"SHUTDOWN_DELAY", "1m", [](const AgentConfig& c) { EXPECT_EQ(c.shutdown_delay, 1min); }},
      {"CHECK_ENABLED", "true", [](const AgentConfig& c) { EXPECT_TRUE(c.check_enabled); }},
      {"CHECK_THRESHOLD", "9", [](const AgentConfig& c) { EXPECT_EQ(c.check_threshold, 9); }},
      {"CHECK_INTERVAL", "1h", [](const AgentConfig& c) { EXPECT_EQ(c.check_interval, 1h); }},
      {"KUBE_CONFIG", "/etc/kubeconfig",
       [](const AgentConfig& c) { EXPECT_EQ(c.driver.config.config_file, "/etc/kubeconfig"); }},
      {"KUBE_NAMESPACE", "ci",
       [](const AgentConfig& c) { EXPECT_EQ(c.driver.config.namespace_name, "ci"); }},
      // The items keep their spaces; the driver trims them.
      {"KUBE_TOKEN_SECRETS", "a, b",
       [](const AgentConfig& c) {
         // "a, b" is split at the comma only, so the second item keeps its leading space.
         EXPECT_EQ(c.driver.token_secrets, (std::vector<std::string>{"a", " b"}));
       }},
      {"KUBE_AUTODETECT_PLATFORM", "false",
       [](const AgentConfig& c) { EXPECT_FALSE(c.driver.autodetect_platform); }},
      {"KUBE_DISABLE_POD_DELETION_ON_TASK_CLEANUP", "true",
       [](const AgentConfig& c) { EXPECT_TRUE(c.driver.disable_pod_deletion_on_task_cleanup); }},
      {"KUBE_SHARED_TASK_VOLUME", "agents",
       [](const AgentConfig& c) { EXPECT_EQ(c.driver.shared_task_volume, "agents"); }},
      {"KUBE_GC_ENABLED", "false", [](const AgentConfig& c) { EXPECT_FALSE(c.driver.gc.enabled); }},
      {"KUBE_GC_INTERVAL", "1m",
       [](const AgentConfig& c) { EXPECT_EQ(c.driver.gc.interval, 1min); }},
      {"KUBE_GC_THRESHOLD", "2h",
       [](const AgentConfig& c) { EXPECT_EQ(c.driver.gc.threshold, 2h); }},
      {"KUBE_LOGGING_IMAGE", "logger:1",
       [](const AgentConfig& c) { EXPECT_EQ(c.driver.logging.image, "logger:1"); }},
      {"KUBE_LOGGING_SECRET", "sa-token",
       [](const AgentConfig& c) { EXPECT_EQ(c.driver.logging.secret, "sa-token"); }},
      {"KUBE_SSH_IS_ENABLED", "true",
       [](const AgentConfig& c) { EXPECT_TRUE(c.driver.ssh.is_enabled); }},
      {"KUBE_SSH_GATEWAY_NAME", "gw",
       [](const AgentConfig& c) { EXPECT_EQ(c.driver.ssh.gateway_name, "gw"); }},
      {"KUBE_SSH_SERVICE_NAME", "svc",
       [](const AgentConfig& c) { EXPECT_EQ(c.driver.ssh.service_name, "svc"); }},
  };
  // Each case is parsed on its own, so no variable affects another case, and SCOPED_TRACE labels
  // any failure with the variable's name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.var);
    auto p = Parse({}, {{"KUBE_TASK_POD_CONFIG", ValidFile()}, {c.var, c.value}});
    ASSERT_FALSE(p->error) << p->error.Message();
    c.check(p->config);
  }
}

// The environment's file is read too (so it must be readable), then replaced by the flag's.
TEST(AgentConfigTest, FlagsWinOverTheEnvironment) {
  // Class "other" comes only from the environment's file, so its absence below shows which file
  // won.
  std::string other = WriteFile("other.yaml", "resourceClasses:\n  other:\n    token: t\n");
  // "--host" and "--admin-port" feed listen_host and admin_api_port. The task pod config path is
  // given as a separate argument word.
  auto p = Parse({"--kube.token-secrets=x,y", "--host=127.0.0.1", "--admin-port=9000",
                  "--kube.task-pod-config", ValidFile()},
                 {{"KUBE_TOKEN_SECRETS", "a"}, {"KUBE_TASK_POD_CONFIG", other}});
  ASSERT_FALSE(p->error) << p->error.Message();
  // The flag's list replaces the variable's value "a" instead of adding to it.
  EXPECT_EQ(p->config.driver.token_secrets, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(p->config.AdminAPIAddr(), "127.0.0.1:9000");
  // The environment's whole map is replaced, not merged with the flag's: only "org/small" remains.
  EXPECT_EQ(p->config.driver.task_pod_config.resource_classes.count("other"), 0u);
  EXPECT_EQ(p->config.driver.task_pod_config.resource_classes.count("org/small"), 1u);
}

TEST(AgentConfigTest, RefusedSettings) {
  std::string empty_map = WriteFile("empty_map.yaml", "resourceClasses: {}\n");
  std::string empty = WriteFile("empty.yaml", "");
  std::string misspelt = WriteFile("misspelt.yaml", "resourceClasses:\n  a:\n    tokne: t\n");
  std::string unnamed = WriteFile("unnamed.yaml", "resourceClasses:\n  \"\":\n    token: t\n");
  // Never written, and opened as given, relative to the test's own working directory.
  std::string relative = "kconf_relative_does_not_exist.yaml";
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string message;
  } cases[] = {
      // Validation runs before the required check, and an absent file decodes to no classes.
      {{}, {}, "kubernetes: must set at least one resourceClass"},
      {{},
       {{"KUBE_TASK_POD_CONFIG", empty_map}},
       "kubernetes: must set at least one resourceClass"},
      {{}, {{"KUBE_TASK_POD_CONFIG", empty}}, "kubernetes: must set at least one resourceClass"},
      {{}, {{"KUBE_TASK_POD_CONFIG", unnamed}}, "kubernetes: resourceClasses.name must be set"},
      {{"--kube.task-pod-config=" + misspelt},
       {},
       "--kube.task-pod-config: error parsing task pod config: error unmarshaling JSON: while "
       "decoding JSON: json: unknown field \"tokne\""},
      {{},
       {{"KUBE_TASK_POD_CONFIG", misspelt}},
       "--kube.task-pod-config: error parsing task pod config: error unmarshaling JSON: while "
       "decoding JSON: json: unknown field \"tokne\" (from envar KUBE_TASK_POD_CONFIG=\"" +
           misspelt + "\")"},
      // The path is opened as given: no "~" expansion, no working directory in front.
      {{"--kube.task-pod-config=~/pods.yaml"},
       {},
       "--kube.task-pod-config: failed to open task pod config file: open ~/pods.yaml: No such "
       "file or directory"},
      {{"--kube.task-pod-config=" + relative},
       {},
       "--kube.task-pod-config: failed to open task pod config file: open " + relative +
           ": No such file or directory"},
      {{"--o11y.level=trace"},
       {{"KUBE_TASK_POD_CONFIG", ValidFile()}},
       "--o11y.level must be one of \"debug\",\"info\",\"warn\",\"error\" but got \"trace\""},
      {{}, {{"KUBE_TASK_POD_CONFIG", ValidFile()}, {"MAX_CONCURRENT_TASKS", "many"}}, ""},
  };
  // Every case must be refused. An empty message checks only the suffix naming the variable, since
  // the wording of the integer parse error itself is not pinned.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto p = Parse(c.args, c.env);
    ASSERT_TRUE(p->error);
    if (c.message.empty()) {
      EXPECT_THAT(p->error.Message(), HasSubstr("(from envar MAX_CONCURRENT_TASKS=\"many\")"));
    } else {
      // The whole message must match, including the "(from envar ...)" suffix when a variable
      // supplied the value.
      EXPECT_EQ(p->error.Message(), c.message);
    }
  }
}

// Binds the record under a parser that carries help text; no validate callback is needed because
// nothing is parsed.
std::string Help() {
  AgentConfig config;
  Parser parser({.name = "quillbay-runner"});
  parser.AddCommand({.name = "kubernetes",
                     .help = "Kubernetes.",
                     .is_default = true,
                     .bind = [&config](Binder& b) { config.Bind(b); }});
  // Rendered without parsing, so no task pod config file is read.
  return parser.Help("kubernetes");
}

TEST(AgentConfigTest, Help) {
  std::string help = Help();
  // The required task pod config flag appears in the usage line with the "STRING" placeholder from
  // its SettingTraits.
  EXPECT_THAT(help, HasSubstr("Usage: quillbay-runner kubernetes --kube.task-pod-config=STRING"));
  for (std::string row : {
           "--kube.task-pod-config=STRING     Path to the task pod config file (required) "
           "($KUBE_TASK_POD_CONFIG)",
           "Maximum number of tasks that can be run concurrently (default: 20) "
           "($MAX_CONCURRENT_TASKS)",
           "--kube.token-secrets=STRING,...",
           "The Kubernetes secrets containing resource class tokens ($KUBE_TOKEN_SECRETS)",
           "Time before the garbage collection deletes a Kubernetes object (default: 5h5m) "
           "($KUBE_GC_THRESHOLD)",
           "Toggle autodetection of the OS and CPU architecture needed for the task-agent "
           "(default: true) ($KUBE_AUTODETECT_PLATFORM)",
           "Controls whether to enable SSH reruns (see: "
           "https://docs.quillbay.io/runner/ssh-reruns) ($KUBE_SSH_IS_ENABLED)",
           "Name of the Gateway for SSH reruns (see: "
           "https://gateway-api.sigs.k8s.io/api-types/gateway/) ($KUBE_SSH_GATEWAY_NAME)",
           "Name of the Service for SSH reruns (see: "
           "https://kubernetes.io/docs/concepts/services-networking/service/) "
           "($KUBE_SSH_SERVICE_NAME)",
           "--kube.shared-task-volume=STRING",
           "Set the logging level (one of: debug, info, warn, error) (default: info) "
           "($O11Y_LEVEL)",
       }) {
    EXPECT_THAT(help, HasSubstr(row));
  }
  // Neither the debug task-agent version nor the pod-deletion setting may be listed in the help
  // text.
  EXPECT_THAT(help, Not(HasSubstr("task-agent-version")));
  EXPECT_THAT(help, Not(HasSubstr("disable-pod-deletion")));
}

TEST(AgentConfigTest, DumpNamesTheFieldsAndRedactsTokens) {
  AgentConfig config;
  Parser parser({.name = "quillbay-runner"});
  parser.AddCommand({.name = "kubernetes",
                     .is_default = true,
                     .bind = [&config](Binder& b) { config.Bind(b); },
                     .validate = [&config] { return config.Validate(); }});
  // Only KUBE_TASK_POD_CONFIG is set, so every other setting keeps its default in the dump.
  Environment env{.get = [](const std::string& name) -> std::optional<std::string> {
    if (name == "KUBE_TASK_POD_CONFIG") return ValidFile();
    return std::nullopt;
  }};
  std::ostringstream out;
  // The parse must succeed first, so that the dump shows the parsed values rather than an empty
  // record.
  ASSERT_TRUE(parser.Parse({}, env, out).ok());
  // Fields appear under their declared field names, nested as they are embedded, with class tokens
  // shown as REDACTED.
  std::string dump = parser.Dump("kubernetes", "kubernetes.AgentConfig");
  for (std::string part :
       {"  O11y: {\n    Level: \"info\",", "  Debug: {\n    TaskAgentVersion",
        "  RunnerAPI: \"https://runner.quillbay.io\",", "  MaxConcurrentTasks: 20,",
        "  DriverConfig: {\n    Config: {\n      ConfigFile: \"~/.kube/config\",",
        "    TaskPodConfig: {\"org/small\": {Token: REDACTED, PodTemplate: ",
        "    GC: {\n      Enabled: true,", "    SSH: {\n      IsEnabled: false,"}) {
    EXPECT_THAT(dump, HasSubstr(part));
  }
  // The token's actual text must appear nowhere in the dump.
  EXPECT_THAT(dump, Not(HasSubstr("tok-1")));
}

}  // namespace
}  // namespace quillbay::config::kubernetes
