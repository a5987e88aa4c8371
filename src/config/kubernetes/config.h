// Settings of the `kubernetes` mode: any number of resource classes, each task in its own pod.
// The mode is normally configured through the environment; it reads no configuration file of its
// own, only the task pod config file named by --kube.task-pod-config.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/errors.h"
#include "config/o11y.h"
#include "config/settings.h"
#include "kube/pod_template.h"

namespace quillbay::config {

// The task pod config setting: its text is the path of the file, which is read when the value is
// parsed, so a missing or malformed file is a command-line error.
template <>
struct SettingTraits<k8s::TaskPodConfig> {
  // Reads the file at text as it is (no "~" expansion). Errors are ReadTaskPodConfigFile's.
  static Error Parse(std::string_view text, k8s::TaskPodConfig& out);
  // The path is not kept, so there is no text to read back; only the YAML resolver and the
  // allowed-values check use this, and neither applies to this setting.
  static std::string Format(const k8s::TaskPodConfig&) { return std::string(); }
  // The resource classes with their pod templates; tokens show as "REDACTED".
  static std::string Display(const k8s::TaskPodConfig& v);
  static bool IsZero(const k8s::TaskPodConfig& v) { return v.resource_classes.empty(); }
  // The mode has no configuration file; a value from one is refused.
  static Error FromYaml(const YAML::Node& node, k8s::TaskPodConfig& out);
  static constexpr bool kIsBool = false;
  static constexpr const char* kPlaceholder = "STRING";
};

}  // namespace quillbay::config

namespace quillbay::config::kubernetes {

struct DebugConfig {
  std::string task_agent_version;
};

// Where the cluster is: a kubeconfig file (local development only; in the cluster the pod's own
// credentials are used) and the namespace of the task pods.
struct ClusterConfig {
  std::string config_file;  // not expanded here: the driver resolves "~"
  std::string namespace_name;
};

struct GCConfig {
  bool enabled = false;
  Duration interval{0};
  Duration threshold{0};
};

// The logging sidecar of task pods.
struct LoggingConfig {
  std::string image;
  std::string secret;
};

struct SSHConfig {
  bool is_enabled = false;
  std::string gateway_name;
  std::string service_name;
};

// The Kubernetes driver's settings; the driver takes a copy.
struct DriverConfig {
  ClusterConfig config;
  // Names of Kubernetes secrets holding resource-class tokens, as given: items are not trimmed.
  std::vector<std::string> token_secrets;
  k8s::TaskPodConfig task_pod_config;
  bool autodetect_platform = false;
  bool disable_pod_deletion_on_task_cleanup = false;
  std::string shared_task_volume;  // empty: no volume shared with task pods
  GCConfig gc;
  LoggingConfig logging;
  SSHConfig ssh;

  // Declares the driver's settings; the caller embeds them with "kube."/"KUBE_".
  void Bind(Binder& b);
  // The task pod config's rules: at least one resource class, every name set. Tokens are not
  // checked: a class may get its token from the token secrets.
  Error Validate() const { return task_pod_config.Validate(); }
};

// The settings record of the kubernetes mode. Start-up (cmd/) turns it into the task service's
// settings and, through a copy of driver, the Kubernetes driver.
struct AgentConfig {
  config::O11y o11y;
  DebugConfig debug;
  std::string runner_api;
  std::string agent_name;
  Duration max_run_time{0};
  int64_t max_concurrent_tasks = 0;
  int64_t admin_api_port = 0;
  std::string listen_host;  // empty: all interfaces
  Duration shutdown_delay{0};
  bool check_enabled = false;
  int64_t check_threshold = 0;
  Duration check_interval{0};
  DriverConfig driver;

  // Declares every setting. The mode adds no environment prefix: the names are complete.
  void Bind(Binder& b);
  // The driver settings' first broken rule, or success.
  Error Validate() const { return driver.Validate(); }
  bool IsDebug() const { return o11y.IsDebug(); }
  // "host:port" of the admin server (":7623" by default: all interfaces).
  std::string AdminAPIAddr() const;
};

}  // namespace quillbay::config::kubernetes
