// The per-task record of the Kubernetes driver: everything a task's pod is built and run from.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/workpool.h"
#include "driver/driver.h"
#include "driver/kubernetes/container.h"
#include "driver/kubernetes/options.h"
#include "driver/kubernetes/ssh.h"
#include "kube/client.h"

namespace quillbay::driver::kubernetes {

// A reserved SSH port: the address the task-agent advertises and the name of the Service port,
// which the task pod's SSH container port takes.
// Fixed at MakeTask; Start and Run fill in the pod and secret they create.
struct TaskRecord {
  std::shared_ptr<k8s::API> client;
  k8s::RestConfig rest_config;
  std::shared_ptr<Reruns> ssh_reruns;  // null: SSH reruns disabled
  std::string namespace_name;
  std::string task_agent_dir = "$HOME/.local/bin";  // the shell in the container expands $HOME
  std::string shared_task_agent_volume;             // empty: copy the agent into the pod
  std::string task_agent_pidfile_dir = "$HOME/.local/run";
  nlohmann::json pod_config;  // this task's own copy of the resource class's pod template;
                              // dropped once the pod is created
  bool autodetect_platform = false;
  bool disable_pod_deletion = false;
  std::string logging_image;
  std::string logging_secret;
  TaskConfig tc;
  std::string exec_user;  // the job's primary container user; empty when it has none

  Clock* clock = &Clock::Real();  // waits between retried API calls
  ExecFunc exec_func;             // exec calls into the pod; empty: the real ones
  // Runs the pod describer's snapshots; shared by the driver's tasks. Null: the task's own.
  std::shared_ptr<WorkPool> pool;

  std::optional<Advertise> ssh_advertise;  // set by Start when an SSH port was reserved
  // The task secret and pod as created; once Start has them, only their name and namespace.
  std::optional<nlohmann::json> secret;
  std::optional<nlohmann::json> pod;

  std::string Pidfile() const { return task_agent_pidfile_dir + "/quillbay-agent.pid"; }
  std::string AgentLocation() const { return task_agent_dir + "/quillbay-agent"; }
  std::string QuillbaySymlink() const { return task_agent_dir + "/quillbay"; }
  bool IsSSHEnabled() const { return tc.is_ssh_enabled && ssh_reruns != nullptr; }
  bool IsSharedVolumeEnabled() const { return !shared_task_agent_volume.empty(); }
};

// A task of the record: Start, Run and Cleanup of a task pod.
std::unique_ptr<Task> NewTask(TaskRecord record);

}  // namespace quillbay::driver::kubernetes
