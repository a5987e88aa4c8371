// The two objects every task gets in the cluster: a task secret (the task token and, for private
// images, the registry credentials) and a task pod (one container per job container, plus a
// logging container when the job has service containers). Both are named and labelled so that
// the garbage collector and the SSH port reservation find them again.
//
// Start builds and creates them in this order:
//   nlohmann::json containers = MapContainers(job.containers, TemplateContainer(t), t.Pidfile());
//   if (containers.size() > 1) containers.push_back(LoggingContainer(...));
//   CreateSecret(ctx, t);  CreatePod(ctx, t, containers);
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/errors.h"
#include "common/secret.h"
#include "driver/kubernetes/task.h"
#include "job/job.h"

namespace quillbay::driver::kubernetes {

// The prefix of the runner's own label keys ("<prefix>resource-class").
inline constexpr std::string_view kProductLabelPrefix = "quillbay.io/";
inline constexpr std::string_view kManagedByLabel = "app.kubernetes.io/managed-by";
inline constexpr std::string_view kManagedByValue = "quillbay-kube-runner";
// App names of the two objects, in their "app.kubernetes.io/name" label.
inline constexpr std::string_view kPodAppName = "quillbay-task-agent";
inline constexpr std::string_view kSecretAppName = "quillbay-task-secret";
// The container port on which the task-agent serves SSH.
inline constexpr int kTaskAgentPort = 54782;
inline constexpr std::string_view kLoggingTokenVolume = "logging-service-account-token";

// "qbyta-<job id>-<index>-<allocation>", lower-cased: the name of the task's pod and secret.
std::string ObjectName(const TaskRecord& t);

// A label value made of letters, digits, "-", "." and "_" only (every other character becomes
// "__"), at most 63 bytes, beginning and ending with a letter or digit; possibly empty.
std::string SanitiseLabelValue(std::string_view value);

// The labels of one of the task's objects, app_name being kPodAppName or kSecretAppName:
// managed-by, resource class, name, instance, agent version and one per built-in variable.
std::map<std::string, std::string> Labels(const TaskRecord& t, std::string_view app_name);

// The first container of the task's pod template (an empty object when it has none).
nlohmann::json TemplateContainer(const TaskRecord& t);

// One container per job container, primary first ("primary", "secondary-1", ...), each built on
// a copy of template_container; an empty array for a job without containers. pidfile is where
// the task-agent's pid is written inside the primary container.
nlohmann::json MapContainers(const std::vector<job::ContainerConfig>& containers,
                             const nlohmann::json& template_container, const std::string& pidfile);

// Gives the primary container the liveness probe that notices a vanished task-agent and the
// pre-stop hook that stops it; fields the container already sets in either win.
void ConfigurePrimary(nlohmann::json& container, const std::string& pidfile);

// The "logging" container: the logging image with the runner API address, the allocation, the
// task token (from secret_name) and its pod's coordinates in its environment.
nlohmann::json LoggingContainer(const std::string& image, const std::string& runner_api_base_url,
                                const nlohmann::json& template_container,
                                const std::string& allocation, const std::string& namespace_name,
                                const std::string& pod_name, const std::string& secret_name);

// The task secret: the task token and, when any job container has registry credentials, a
// Docker configuration ("kubernetes.io/dockerconfigjson"). Error: "error mapping task config to
// secret: error serializing docker config json" when the credentials are not valid UTF-8.
Result<nlohmann::json> MapTaskSecret(const std::string& name, const std::string& namespace_name,
                                     const secret::String& task_token,
                                     const std::map<std::string, std::string>& labels,
                                     const std::vector<job::ContainerConfig>& containers);

// Creates the task secret (retrying retriable API errors); on success t.secret holds the created
// object and, for registry credentials, the pod template pulls images with it. Error: the
// mapping's, or "error creating task secret \"<name>\": <cause>". Nothing is rolled back.
Error CreateSecret(const Context& ctx, TaskRecord& t);

// Creates the task pod from the template and containers (retrying retriable API errors); on
// success t.pod holds the created object. Error: "error creating task pod: <cause>", t.pod
// unchanged. Does not change t.pod_config.
Error CreatePod(const Context& ctx, TaskRecord& t, const nlohmann::json& containers);

}  // namespace quillbay::driver::kubernetes
