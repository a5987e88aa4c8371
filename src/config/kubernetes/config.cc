/*
 * Binds the Kubernetes runner's settings to flag names, environment variables and defaults, and
 * defines how the task pod config setting is parsed and shown. Embed opens a nested group whose
 * fields take its name and environment prefixes, and Flag binds one member to its name,
 * environment variable and default. AgentConfig::Bind places the driver's settings under the kube.
 * group, and the driver's cluster settings are bound again inside that group. AdminAPIAddr joins
 * two of the bound values into the admin server's address.
 */
#include "config/kubernetes/config.h"

#include <fmt/format.h>

#include "config/defaults.h"

namespace quillbay::config {

Error SettingTraits<k8s::TaskPodConfig>::Parse(std::string_view text, k8s::TaskPodConfig& out) {
  // The setting's text goes to k8s::ReadTaskPodConfigFile, and the flag's help describes it as a
  // path.
  Result<k8s::TaskPodConfig> read = k8s::ReadTaskPodConfigFile(std::string(text));
  // On failure, out is left as it was and the reader's error is returned.
  if (!read.ok()) return read.error();
  out = std::move(*read);
  return Error();
}

// Each resource class is shown as its name, quoted by the {:?} format, followed by its token's
// ToString and its pod template's dump. Two classes give {"a": {Token: …, PodTemplate: …}, "b":
// {…}}, and an empty map gives {}.
std::string SettingTraits<k8s::TaskPodConfig>::Display(const k8s::TaskPodConfig& v) {
  std::string out = "{";
  for (const auto& [name, rc] : v.resource_classes) {
    // Only text beyond the opening brace means an earlier class was written, so no separator comes
    // before the first one.
    if (out.size() > 1) out += ", ";
    // The doubled braces are literal braces in the format string.
    out += fmt::format("{:?}: {{Token: {}, PodTemplate: {}}}", name, rc.token.ToString(),
                       rc.pod_template.dump());
  }
  return out + "}";
}

Error SettingTraits<k8s::TaskPodConfig>::FromYaml(const YAML::Node&, k8s::TaskPodConfig&) {
  // This always fails, so the task pod config cannot be set inline in a YAML settings file.
  return Error::New("the task pod config is read from its own file");
}

}  // namespace quillbay::config

namespace quillbay::config::kubernetes {

namespace {

// These are only joined into the SSH flags' help text.
constexpr const char* kSSHRerunsDocs = "https://docs.quillbay.io/runner/ssh-reruns";
constexpr const char* kGatewayDocs = "https://gateway-api.sigs.k8s.io/api-types/gateway/";
constexpr const char* kServiceDocs =
    "https://kubernetes.io/docs/concepts/services-networking/service/";

}  // namespace

void DriverConfig::Bind(Binder& b) {
  // The cluster settings sit at the driver's level: "kube.config", "kube.namespace".
  b.Embed({.field = "Config"}, [this](Binder& inner) {
    inner.Flag(&config.config_file, {.field = "ConfigFile",
                                     .name = "config",
                                     .help = "Location of the kubeconfig file",
                                     .env = "CONFIG",
                                     .default_value = "~/.kube/config"});
    inner.Flag(&config.namespace_name, {.field = "Namespace",
                                        .name = "namespace",
                                        .help = "The Kubernetes namespace",
                                        .env = "NAMESPACE",
                                        .default_value = "quillbay"});
  });
  // There is no default, so this is left unset unless it is given.
  b.Flag(&token_secrets, {.field = "TokenSecrets",
                          .name = "token-secrets",
                          .help = "The Kubernetes secrets containing resource class tokens",
                          .env = "TOKEN_SECRETS"});
  // Required, so start-up needs this value. The placeholder is the value name shown in the help.
  b.Flag(&task_pod_config, {.field = "TaskPodConfig",
                            .name = "task-pod-config",
                            .help = "Path to the task pod config file",
                            .env = "TASK_POD_CONFIG",
                            .required = true,
                            .placeholder = "STRING"});
  // Defaults are strings, which are parsed by the member's setting traits, just as given values
  // are.
  b.Flag(&autodetect_platform,
         {.field = "AutodetectPlatform",
          .name = "autodetect-platform",
          .help = "Toggle autodetection of the OS and CPU architecture needed for the task-agent",
          .env = "AUTODETECT_PLATFORM",
          .default_value = "true"});
  // Hidden and without help, so it does not appear in the usage text.
  b.Flag(&disable_pod_deletion_on_task_cleanup, {.field = "DisablePodDeletionOnTaskCleanup",
                                                 .name = "disable-pod-deletion-on-task-cleanup",
                                                 .env = "DISABLE_POD_DELETION_ON_TASK_CLEANUP",
                                                 .default_value = "false",
                                                 .hidden = true});
  // There is neither help nor a default, so it is unset unless given.
  b.Flag(&shared_task_volume,
         {.field = "SharedTaskVolume", .name = "shared-task-volume", .env = "SHARED_TASK_VOLUME"});
  // Within the driver's kube. group, these settings take the gc. and GC_ prefixes.
  b.Embed({.field = "GC", .prefix = "gc.", .env_prefix = "GC_"}, [this](Binder& inner) {
    inner.Flag(&gc.enabled, {.field = "Enabled",
                             .name = "enabled",
                             .help = "Enable Kubernetes garbage collection",
                             .env = "ENABLED",
                             .default_value = "true"});
    // Duration strings: a run every 3 minutes by default.
    inner.Flag(&gc.interval, {.field = "Interval",
                              .name = "interval",
                              .help = "The time interval between garbage collection runs",
                              .env = "INTERVAL",
                              .default_value = "3m"});
    // The default threshold is 5 hours and 5 minutes.
    inner.Flag(&gc.threshold,
               {.field = "Threshold",
                .name = "threshold",
                .help = "Time before the garbage collection deletes a Kubernetes object",
                .env = "THRESHOLD",
                .default_value = "5h5m"});
  });
  // The logging image and secret have no defaults.
  b.Embed(
      {.field = "Logging", .prefix = "logging.", .env_prefix = "LOGGING_"}, [this](Binder& inner) {
        inner.Flag(&logging.image, {.field = "Image",
                                    .name = "image",
                                    .help = "Container image name for the logging container",
                                    .env = "IMAGE"});
        inner.Flag(&logging.secret,
                   {.field = "Secret",
                    .name = "secret",
                    .help = "The Kubernetes service account token secret for the logging container",
                    .env = "SECRET"});
      });
  b.Embed({.field = "SSH", .prefix = "ssh.", .env_prefix = "SSH_"}, [this](Binder& inner) {
    // Each SSH help text is built with fmt::format when Bind runs.
    inner.Flag(
        &ssh.is_enabled,
        {.field = "IsEnabled",
         .name = "is-enabled",
         .help = fmt::format("Controls whether to enable SSH reruns (see: {})", kSSHRerunsDocs),
         .env = "IS_ENABLED"});
    inner.Flag(&ssh.gateway_name,
               {.field = "GatewayName",
                .name = "gateway-name",
                .help = fmt::format("Name of the Gateway for SSH reruns (see: {})", kGatewayDocs),
                .env = "GATEWAY_NAME"});
    inner.Flag(&ssh.service_name,
               {.field = "ServiceName",
                .name = "service-name",
                .help = fmt::format("Name of the Service for SSH reruns (see: {})", kServiceDocs),
                .env = "SERVICE_NAME"});
  });
}

void AgentConfig::Bind(Binder& b) {
  b.Embed({.field = "O11y", .prefix = "o11y.", .env_prefix = "O11Y_"},
          [this](Binder& inner) { o11y.Bind(inner); });
  // The whole debug group is hidden from the help.
  b.Embed({.field = "Debug", .prefix = "debug.", .env_prefix = "DEBUG_", .hidden = true},
          [this](Binder& inner) {
            inner.Flag(&debug.task_agent_version, {.field = "TaskAgentVersion",
                                                   .name = "task-agent-version",
                                                   .help = "Override the task-agent version",
                                                   .env = "TASK_AGENT_VERSION"});
          });
  // The default comes from the constant shared by both runner modes.
  b.Flag(&runner_api, {.field = "RunnerAPI",
                       .name = "runner-api",
                       .help = "Runner API base URL",
                       .env = "RUNNER_API",
                       .default_value = kDefaultRunnerAPIURL});
  b.Flag(&agent_name, {.field = "AgentName",
                       .name = "agent-name",
                       .help = "A name assigned to this particular runner instance",
                       .env = "AGENT_NAME",
                       .default_value = "kube-runner"});
  b.Flag(&max_run_time, {.field = "MaxRunTime",
                         .name = "max-run-time",
                         .help = "Maximum duration the task agent will run each job",
                         .env = "MAX_RUN_TIME",
                         .default_value = "5h"});
  b.Flag(&max_concurrent_tasks, {.field = "MaxConcurrentTasks",
                                 .name = "max-concurrent-tasks",
                                 .help = "Maximum number of tasks that can be run concurrently",
                                 .env = "MAX_CONCURRENT_TASKS",
                                 .default_value = "20"});
  // This port, together with listen_host, is joined into AdminAPIAddr.
  b.Flag(&admin_api_port, {.field = "AdminAPIPort",
                           .name = "admin-port",
                           .help = "Port for admin API to listen on",
                           .env = "ADMIN_API_PORT",
                           .default_value = "7623"});
  // There is no default, so an unset host gives an address with an empty host part.
  b.Flag(&listen_host, {.field = "ListenHost",
                        .name = "host",
                        .help = "The host for the service to listen on",
                        .env = "LISTEN_HOST"});
  b.Flag(&shutdown_delay, {.field = "ShutdownDelay",
                           .name = "shutdown-delay",
                           .help = "Delay before shutting the service down on SIGTERM",
                           .env = "SHUTDOWN_DELAY",
                           .default_value = "10s"});
  b.Flag(&check_enabled, {.field = "CheckEnabled",
                          .name = "check-enabled",
                          .help = "Whether to run the resource class constraint checker",
                          .env = "CHECK_ENABLED",
                          .default_value = "false"});
  // This and the check interval apply to the resource class checker, which is off by default.
  b.Flag(&check_threshold, {.field = "CheckThreshold",
                            .name = "check-threshold",
                            .help = "Number of failed checks before disabling resource class claim",
                            .env = "CHECK_THRESHOLD",
                            .default_value = "3"});
  b.Flag(&check_interval, {.field = "CheckInterval",
                           .name = "check-interval",
                           .help = "Resource class check interval",
                           .env = "CHECK_INTERVAL",
                           .default_value = "15m"});
  // Every driver setting sits under the kube. and KUBE_ prefixes.
  b.Embed({.field = "DriverConfig", .prefix = "kube.", .env_prefix = "KUBE_"},
          [this](Binder& inner) { driver.Bind(inner); });
}

// The host and port are joined with a colon. With listen_host unset and the default port, the
// result is ":7623".
std::string AgentConfig::AdminAPIAddr() const {
  return fmt::format("{}:{}", listen_host, admin_api_port);
}

}  // namespace quillbay::config::kubernetes
