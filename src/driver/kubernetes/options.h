// How the Kubernetes driver runs tasks in pods. Filled by the kubernetes mode's settings at
// start-up; the driver keeps a copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "kube/pod_template.h"

namespace quillbay::driver::kubernetes {

// Where the runner keeps task-agent downloads when a volume is shared with task pods. Task pods
// mount the volume at the same path, so a binary's path is the same on both sides.
inline constexpr std::string_view kSharedTaskAgentDir = "/task-agent";

struct Options {
  std::string kubeconfig;  // used only with LOCAL_DEVELOPMENT; "~" is the home directory
  std::string namespace_name;
  // Secrets whose data keys name resource classes and whose values are their tokens; names as
  // configured (trimmed when read).
  std::vector<std::string> token_secrets;
  k8s::TaskPodConfig task_pod_config;
  bool autodetect_platform = false;
  bool disable_pod_deletion_on_task_cleanup = false;
  std::string shared_task_volume;  // empty: none

  bool gc_enabled = false;
  Duration gc_interval{0};
  Duration gc_threshold{0};

  std::string logging_image;
  std::string logging_secret;

  bool ssh_enabled = false;
  std::string ssh_gateway_name;
  std::string ssh_service_name;
};

}  // namespace quillbay::driver::kubernetes
