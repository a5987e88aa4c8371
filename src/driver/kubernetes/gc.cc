/*
 * Runs one garbage-collection pass over a namespace. When permitted it lists the nodes, then lists
 * the pods and secrets that carry the managed-by label, and deletes each pod that is too old,
 * failed, or bound to a node missing from the node list. It then deletes each secret that is too
 * old or shares a name with a pod deleted in this pass. Pods are handled before secrets so that
 * deleted_pods is complete when the secrets are judged. No error stops the pass: every failed list
 * or delete is collected and joined onto the span when the pass ends.
 */
#include "driver/kubernetes/gc.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "common/o11y/o11y.h"
#include "driver/kubernetes/fields.h"
#include "kube/timestamp.h"

namespace quillbay::driver::kubernetes {
namespace {

// The selector filters the pod and secret lists. Nodes are listed without it.
constexpr char kManagedSelector[] = "app.kubernetes.io/managed-by=quillbay-kube-runner";

// Too old: created more than threshold ago. An object without a readable creation time is
// left alone rather than guessed at.
bool IsOld(const nlohmann::json& obj, Time now, Duration threshold) {
  // A missing or unparsable timestamp gives nullopt and so reads as not old. With now 12:00 and a
  // threshold of 5h5m, the cut-off is 06:55. A pod created at exactly 06:55 is kept because the
  // comparison is strict.
  std::optional<Time> created =
      k8s::ParseTimestamp(Text(Member(obj, "metadata"), "creationTimestamp"));
  // Compared, not subtracted: a creation time centuries back would overflow the difference.
  return created && *created < now - threshold;
}

// A failed list reads as an empty array, so the loops below do nothing for it. Its error has
// already been recorded.
const nlohmann::json& Items(const Result<nlohmann::json>& list) {
  static const nlohmann::json kEmpty = nlohmann::json::array();
  return list.ok() ? (*list)["items"] : kEmpty;
}

}  // namespace

// A "Failed" phase decides at once. Otherwise only the container named "primary" counts, and its
// terminated reason is lower-cased before the search, so "ContainerCannotRunERROR" matches and
// "Completed" does not.
bool IsFailed(const nlohmann::json& pod) {
  const nlohmann::json& status = Member(pod, "status");
  if (Text(status, "phase") == "Failed") return true;
  const nlohmann::json& statuses = Member(status, "containerStatuses");
  if (!statuses.is_array()) return false;
  for (const nlohmann::json& cs : statuses) {
    if (Text(cs, "name") != "primary") continue;
    const nlohmann::json& terminated = Member(Member(cs, "state"), "terminated");
    if (!terminated.is_object()) continue;
    std::string reason = Text(terminated, "reason");
    std::transform(reason.begin(), reason.end(), reason.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (reason.find("error") != std::string::npos) return true;
  }
  return false;
}

void CleanUpDanglingObjects(const Context& ctx, const GCConfig& config, k8s::API& api,
                            Clock& clock) {
  auto started = o11y::StartSpan(ctx, "k8s-gc: clean");
  const Context& span_ctx = started.first;
  std::vector<Error> errors;
  const std::string& ns = config.namespace_name;

  // Without a true picture of the nodes, no pod is taken for lost: the node check is skipped.
  bool check_nodes = config.is_authorized_to_get_nodes;
  std::set<std::string, std::less<>> nodes;
  if (check_nodes) {
    Result<nlohmann::json> list = api.List(span_ctx, k8s::kNodes, "", {});
    if (!list.ok()) {
      errors.push_back(Wrap(list.error(), "failed to get list of nodes"));
      // A failed node list turns the check off. Otherwise every bound pod would look lost against
      // an empty set.
      check_nodes = false;
    } else {
      for (const nlohmann::json& n : (*list)["items"])
        nodes.insert(Text(Member(n, "metadata"), "name"));
    }
  }
  Result<nlohmann::json> pods =
      api.List(span_ctx, k8s::kPods, ns, {.label_selector = kManagedSelector});
  // A failed list does not end the pass. For example, the secrets can still be judged by age when
  // the pod list failed.
  if (!pods.ok()) errors.push_back(Wrap(pods.error(), "failed to get list of pods"));
  Result<nlohmann::json> secrets =
      api.List(span_ctx, k8s::kSecrets, ns, {.label_selector = kManagedSelector});
  if (!secrets.ok()) errors.push_back(Wrap(secrets.error(), "failed to get list of secrets"));

  const Time now = clock.Now();
  const k8s::DeleteOptions foreground{.propagation_policy = "Foreground"};
  std::set<std::string, std::less<>> deleted_pods;
  for (const nlohmann::json& pod : Items(pods)) {
    const std::string name = Text(Member(pod, "metadata"), "name");
    const std::string node = Text(Member(pod, "spec"), "nodeName");
    // A pod with no nodeName, because it is not yet scheduled, is never counted as lost.
    const bool lost = check_nodes && !node.empty() && nodes.count(node) == 0;
    if (!IsOld(pod, now, config.threshold) && !IsFailed(pod) && !lost) continue;
    if (Error err = api.Delete(span_ctx, k8s::kPods, ns, name, foreground)) {
      errors.push_back(Wrap(err, "failed to delete pod"));
    } else {
      // Only pods whose deletion succeeded are recorded. The secret of a pod that could not be
      // deleted stays unless it is old itself.
      deleted_pods.insert(name);
    }
  }
  for (const nlohmann::json& secret : Items(secrets)) {
    const std::string name = Text(Member(secret, "metadata"), "name");
    // Task pods and their secrets are created under the same ObjectName, so matching on the name
    // ties each secret to its pod.
    if (!IsOld(secret, now, config.threshold) && deleted_pods.count(name) == 0) continue;
    if (Error err = api.Delete(span_ctx, k8s::kSecrets, ns, name, foreground)) {
      errors.push_back(Wrap(err, "failed to delete secret"));
    }
  }
  // With no errors, the span ends carrying no error. Otherwise the messages keep the order in
  // which they occurred.
  Error err = Join(std::move(errors));
  o11y::End(started.second, &err);
}

}  // namespace quillbay::driver::kubernetes
