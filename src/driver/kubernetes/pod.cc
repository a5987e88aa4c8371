#include "driver/kubernetes/pod.h"

#include <fmt/format.h>

#include <cctype>
#include <initializer_list>
#include <utility>

#include "common/base64.h"
#include "common/context.h"
#include "common/duration.h"
#include "common/o11y/escape.h"
#include "driver/kubernetes/fields.h"
#include "kube/client.h"
#include "kube/retry.h"
#include "kube/status.h"

namespace quillbay::driver::kubernetes {
namespace {

constexpr size_t kMaxLabelLength = 63;
constexpr const char* kTaskTokenKey = "TASK_TOKEN";
// How long a create waits for the same-named object of an earlier attempt to be deleted, and
// how often it looks.
constexpr Duration kLeftoverDeletionWait = std::chrono::minutes(2);
constexpr Duration kLeftoverDeletionPoll = std::chrono::milliseconds(250);

using nlohmann::json;

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Cuts the run of non-alphanumeric characters at both ends.
std::string TrimToAlnum(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size() && !IsAlnum(s[begin])) ++begin;
  size_t end = s.size();
  while (end > begin && !IsAlnum(s[end - 1])) --end;
  return std::string(s.substr(begin, end - begin));
}

// The label key of a built-in variable: its name in lower case with "-" for "_", cut to 63
// bytes. Empty when that is no valid label name; such a label would make the pod invalid.
std::string EnvLabelName(const std::string& variable) {
  std::string name = Lower(variable);
  for (char& c : name) {
    if (c == '_') c = '-';
  }
  if (name.size() > kMaxLabelLength) name.resize(kMaxLabelLength);
  name = TrimToAlnum(name);
  for (char c : name) {
    if (!IsAlnum(c) && c != '-' && c != '.' && c != '_') return "";
  }
  return name;
}

// A member that is absent or null: Kubernetes treats both as unset.
bool IsUnset(const json& object, const char* key) {
  if (!object.is_object()) return true;
  auto it = object.find(key);
  return it == object.end() || it->is_null();
}

// The array at object[key], made empty when unset (or not an array).
json& ArrayMember(json& object, const char* key) {
  json& member = object[key];
  if (!member.is_array()) member = json::array();
  return member;
}

// Fields the template sets (not null) win over the defaults, field by field. The members in
// `exclusive` are one choice (a probe's or hook's handler): when the template sets any of them,
// none of the defaults' is kept, as Kubernetes allows only one.
json MergeOverDefaults(json defaults, const json& overrides,
                       std::initializer_list<const char*> exclusive) {
  if (!overrides.is_object()) return defaults;
  bool handler_overridden = false;
  for (const char* key : exclusive) {
    if (!IsUnset(overrides, key)) handler_overridden = true;
  }
  if (handler_overridden) {
    for (const char* key : exclusive) defaults.erase(key);
  }
  for (const auto& [key, value] : overrides.items()) {
    if (!value.is_null()) defaults[key] = value;
  }
  return defaults;
}

json ExecHandler(const std::string& script) {
  return {{"exec", {{"command", {"/bin/sh", "-c", script}}}}};
}

// A copy of the template container with the image pull policy defaulted.
json ContainerBase(const json& template_container) {
  json c = template_container.is_object() ? template_container : json::object();
  if (IsUnset(c, "imagePullPolicy") || c["imagePullPolicy"] == "") c["imagePullPolicy"] = "Always";
  return c;
}

// The "auths" document of a Docker configuration: registry address -> entry, addresses in sorted
// order, entry keys in the order Docker writes them. Throws nlohmann::json::exception for text
// that is not valid UTF-8.
std::string DockerConfigJSON(const std::map<std::string, const job::AuthConfig*>& registries) {
  nlohmann::ordered_json auths = nlohmann::ordered_json::object();
  for (const auto& [address, auth] : registries) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    const std::string& password = auth->password.Value();
    if (!auth->username.empty()) entry["username"] = auth->username;
    if (!password.empty()) entry["password"] = password;
    if (!auth->email.empty()) entry["email"] = auth->email;
    entry["auth"] = Base64Encode(auth->username + ":" + password);
    auths[address] = std::move(entry);
  }
  nlohmann::ordered_json doc = {{"auths", std::move(auths)}};
  return doc.dump();
}

std::string StringMember(const json& object, const char* key) {
  if (IsUnset(object, key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

// Creates obj (retrying retriable API errors). The name is the task's allocation's, so a
// same-named object that is being deleted is what an earlier attempt at this task left: the
// task was handed back and claimed again while the clean-up's foreground deletion still runs
// (the pod's grace period, finalizers). That one is waited for, up to kLeftoverDeletionWait,
// instead of failing the attempt with AlreadyExists; any other AlreadyExists is the answer.
Result<json> CreateOwnObject(const Context& ctx, TaskRecord& t, const k8s::Resource& res,
                             const std::string& name, const json& obj) {
  const MonoTime deadline = t.clock->Monotonic() + kLeftoverDeletionWait;
  for (;;) {
    Result<json> created = k8s::RetryOn(
        [&]() -> Result<json> {
          try {
            return t.client->Create(ctx, res, t.namespace_name, obj);
          } catch (const nlohmann::json::exception&) {
            // Not the library's text: it may quote bytes of the token.
            return Error::New("the object cannot be encoded as JSON");
          }
        },
        k8s::IsRetriable, k8s::StandardAPIRetry(), *t.clock);
    const k8s::StatusError* status = created.ok() ? nullptr : k8s::AsStatusError(created.error());
    if (status == nullptr || status->Reason() != "AlreadyExists") return created;
    Result<json> existing =
        k8s::RetryOn([&] { return t.client->Get(ctx, res, t.namespace_name, name); },
                     k8s::IsRetriable, k8s::StandardAPIRetry(), *t.clock);
    if (!existing.ok()) {
      const k8s::StatusError* gone = k8s::AsStatusError(existing.error());
      if (gone != nullptr && gone->Reason() == "NotFound") continue;
      return created;
    }
    if (!Member(Member(*existing, "metadata"), "deletionTimestamp").is_string()) return created;
    if (t.clock->Monotonic() >= deadline) {
      return Wrapf(created.error(), "still being deleted after {}",
                   FormatDuration(kLeftoverDeletionWait));
    }
    if (Error err = SleepFor(ctx, kLeftoverDeletionPoll, *t.clock)) return err;
  }
}

}  // namespace

std::string ObjectName(const TaskRecord& t) {
  return Lower(fmt::format("qbyta-{}-{}-{}", t.tc.job_id, t.tc.index, t.tc.claim.allocation));
}

std::string SanitiseLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (IsAlnum(c) || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A whole multi-byte character becomes one "__"; a stray byte of broken UTF-8 one each.
    const size_t len = o11y::Utf8SequenceLength(value, i);
    i += len == 0 ? 1 : len;
    out += "__";
  }
  if (out.size() > kMaxLabelLength) out.resize(kMaxLabelLength);
  return TrimToAlnum(out);
}

std::map<std::string, std::string> Labels(const TaskRecord& t, std::string_view app_name) {
  const runner::TaskClaim& claim = t.tc.claim;
  std::map<std::string, std::string> labels;
  labels[std::string(kManagedByLabel)] = kManagedByValue;
  labels[fmt::format("{}resource-class", kProductLabelPrefix)] =
      SanitiseLabelValue(claim.resource_class);
  labels["app.kubernetes.io/name"] = app_name;
  labels["app.kubernetes.io/instance"] =
      Lower(fmt::format("{}-{}-{}-{}", app_name, t.tc.job_id, t.tc.index, claim.allocation));
  labels["app.kubernetes.io/version"] = claim.agent_version;
  for (const auto& [variable, value] : t.tc.built_in_env) {
    std::string name = EnvLabelName(variable);
    if (name.empty()) continue;
    labels[fmt::format("{}{}", kProductLabelPrefix, name)] = SanitiseLabelValue(value);
  }
  return labels;
}

json TemplateContainer(const TaskRecord& t) {
  const json spec = t.pod_config.is_object() ? t.pod_config.value("spec", json()) : json();
  if (spec.is_object()) {
    auto it = spec.find("containers");
    if (it != spec.end() && it->is_array() && !it->empty() && it->front().is_object()) {
      return it->front();
    }
  }
  return json::object();
}

json MapContainers(const std::vector<job::ContainerConfig>& containers,
                   const json& template_container, const std::string& pidfile) {
  json out = json::array();
  for (size_t j = 0; j < containers.size(); ++j) {
    const job::ContainerConfig& jc = containers[j];
    const bool primary = j == 0;
    json c = ContainerBase(template_container);
    c["name"] = primary ? std::string("primary") : fmt::format("secondary-{}", j);
    c["image"] = jc.image;
    if (!jc.entrypoint.empty()) {
      c["command"] = jc.entrypoint;
    } else if (primary) {
      c["command"] = {"/bin/sh"};
    } else {
      c.erase("command");  // the image's own entrypoint
    }
    if (jc.command.empty()) {
      c.erase("args");
    } else {
      c["args"] = jc.command;
    }
    if (jc.working_dir.empty()) {
      c.erase("workingDir");
    } else {
      c["workingDir"] = jc.working_dir;
    }
    if (!jc.environment.empty()) {
      json& env = ArrayMember(c, "env");
      for (const auto& [name, value] : jc.environment) {
        env.push_back({{"name", name}, {"value", value}});
      }
    }
    c["stdin"] = true;
    c["tty"] = true;
    if (primary) {
      ConfigurePrimary(c, pidfile);
    } else {
      c.erase("livenessProbe");
      c.erase("lifecycle");
    }
    out.push_back(std::move(c));
  }
  return out;
}

void ConfigurePrimary(json& container, const std::string& pidfile) {
  const std::string pid =
      fmt::format("cat {} || pidof -s \"quillbay-agent\"", o11y::Quote(pidfile));
  json probe = ExecHandler(fmt::format(
      "err=$({{ kill -0 $({}); }} 2>&1) || {{ echo \"Task agent appears not running: $err\" >&2; "
      "exit 1; }}",
      pid));
  probe["initialDelaySeconds"] = 150;
  probe["timeoutSeconds"] = 15;
  probe["periodSeconds"] = 30;
  probe["successThreshold"] = 1;
  probe["failureThreshold"] = 5;
  json lifecycle = {
      {"preStop",
       ExecHandler(fmt::format(
           "{{ kill -15 $({}) > /dev/null 2>&1 && echo 'PreStop hook: task agent stopped - task "
           "may be canceled' || echo 'PreStop hook: task agent appears never started or already "
           "stopped'; }} > /proc/1/fd/1 2>/dev/null || true",
           pid))}};
  if (!container.is_object()) container = json::object();
  container["livenessProbe"] =
      MergeOverDefaults(std::move(probe), container.value("livenessProbe", json()),
                        {"exec", "httpGet", "tcpSocket", "grpc"});
  // Hooks are whole values: a template pre-stop hook replaces ours, a post-start hook is added.
  container["lifecycle"] =
      MergeOverDefaults(std::move(lifecycle), container.value("lifecycle", json()), {});
}

json LoggingContainer(const std::string& image, const std::string& runner_api_base_url,
                      const json& template_container, const std::string& allocation,
                      const std::string& namespace_name, const std::string& pod_name,
                      const std::string& secret_name) {
  json c = ContainerBase(template_container);
  c["name"] = "logging";
  c["image"] = image;
  for (const char* key : {"command", "args", "workingDir", "livenessProbe", "lifecycle"}) {
    c.erase(key);
  }
  c["env"] = json::array({
      {{"name", "RUNNER_API"}, {"value", runner_api_base_url}},
      {{"name", "TASK_ALLOCATION"}, {"value", allocation}},
      {{"name", kTaskTokenKey},
       {"valueFrom",
        {{"secretKeyRef", {{"name", secret_name}, {"key", kTaskTokenKey}, {"optional", false}}}}}},
      {{"name", "KUBE_NAMESPACE"}, {"value", namespace_name}},
      {{"name", "KUBE_TASK_POD"}, {"value", pod_name}},
  });
  c["volumeMounts"] = json::array({{{"name", kLoggingTokenVolume},
                                    {"mountPath", "/var/run/secrets/kubernetes.io/serviceaccount"},
                                    {"readOnly", true}}});
  c["resources"] = {{"requests", {{"cpu", "50m"}, {"memory", "64Mi"}}},
                    {"limits", {{"cpu", "100m"}, {"memory", "128Mi"}}}};
  return c;
}

Result<json> MapTaskSecret(const std::string& name, const std::string& namespace_name,
                           const secret::String& task_token,
                           const std::map<std::string, std::string>& labels,
                           const std::vector<job::ContainerConfig>& containers) {
  std::map<std::string, const job::AuthConfig*> registries;
  for (const job::ContainerConfig& c : containers) {
    if (c.auth) registries[c.auth->server_address] = &*c.auth;  // a later container wins
  }
  json secret = {
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"metadata", {{"name", name}, {"namespace", namespace_name}, {"labels", labels}}},
      {"immutable", true},
      {"stringData", {{kTaskTokenKey, task_token.Value()}}},
  };
  if (registries.empty()) {
    secret["type"] = "Opaque";
    return secret;
  }
  std::string docker_config;
  try {
    docker_config = DockerConfigJSON(registries);
  } catch (const nlohmann::json::exception&) {
    // The library's text may quote the credential's bytes: none of it goes into the error.
    return Wrap(Error::New("error serializing docker config json"),
                "error mapping task config to secret");
  }
  secret["type"] = "kubernetes.io/dockerconfigjson";
  secret["data"] = {{".dockerconfigjson", Base64Encode(docker_config)}};
  return secret;
}

Error CreateSecret(const Context& ctx, TaskRecord& t) {
  const std::string name = ObjectName(t);
  Result<json> secret = MapTaskSecret(name, t.namespace_name, t.tc.claim.task_token,
                                      Labels(t, kSecretAppName), t.tc.job.containers);
  if (!secret.ok()) return secret.error();
  Result<json> created = CreateOwnObject(ctx, t, k8s::kSecrets, name, *secret);
  if (!created.ok()) {
    return Wrapf(created.error(), "error creating task secret {}", o11y::Quote(name));
  }
  if (StringMember(*created, "type") == "kubernetes.io/dockerconfigjson") {
    std::string created_name = StringMember(created->value("metadata", json()), "name");
    if (created_name.empty()) created_name = name;
    if (!t.pod_config.is_object()) t.pod_config = json::object();
    json& spec = t.pod_config["spec"];
    if (!spec.is_object()) spec = json::object();
    ArrayMember(spec, "imagePullSecrets").push_back({{"name", created_name}});
  }
  t.secret = std::move(*created);
  return Error();
}

Error CreatePod(const Context& ctx, TaskRecord& t, const json& containers) {
  const std::string name = ObjectName(t);
  // Built on a copy, so that the task's template stays as it was if this is called again.
  json pod_template = t.pod_config.is_object() ? t.pod_config : json::object();
  json& metadata = pod_template["metadata"];
  if (!metadata.is_object()) metadata = json::object();
  json& spec = pod_template["spec"];
  if (!spec.is_object()) spec = json::object();
  metadata["name"] = name;
  metadata["namespace"] = t.namespace_name;

  const bool with_logging = containers.is_array() && containers.size() > 1;
  if (!t.logging_secret.empty() && with_logging) {
    ArrayMember(spec, "volumes")
        .push_back({{"name", kLoggingTokenVolume},
                    {"secret", {{"secretName", t.logging_secret}, {"optional", false}}}});
  }
  spec["containers"] = containers.is_array() ? containers : json::array();
  spec["restartPolicy"] = "Never";
  json& all = spec["containers"];
  if (t.IsSSHEnabled() && t.ssh_advertise && !all.empty()) {
    ArrayMember(all[0], "ports")
        .push_back({{"name", t.ssh_advertise->port_name}, {"containerPort", kTaskAgentPort}});
  }
  if (t.IsSharedVolumeEnabled()) {
    const std::string& volume = t.shared_task_agent_volume;
    // Not the task-agent directory inside the pod ("$HOME/..." is no path to mount at): the
    // runner names binaries by their path on the shared volume.
    if (!all.empty()) {
      ArrayMember(all[0], "volumeMounts")
          .push_back({{"name", volume}, {"mountPath", kSharedTaskAgentDir}, {"readOnly", true}});
    }
    ArrayMember(spec, "volumes")
        .push_back({{"name", volume},
                    {"persistentVolumeClaim", {{"claimName", volume}, {"readOnly", true}}}});
  }
  json& labels = metadata["labels"];
  if (!labels.is_object()) labels = json::object();
  for (const auto& [key, value] : Labels(t, kPodAppName)) labels[key] = value;

  json pod = {{"metadata", std::move(metadata)}, {"spec", std::move(spec)}};
  Result<json> created = CreateOwnObject(ctx, t, k8s::kPods, name, pod);
  if (!created.ok()) return Wrap(created.error(), "error creating task pod");
  t.pod = std::move(*created);
  return Error();
}

}  // namespace quillbay::driver::kubernetes
