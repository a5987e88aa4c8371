/*
 * Decides whether one resource class's pods could be placed, using its pod template's spec. Each
 * Passes lists nodes once, with a server-side filter taken from nodeName or else nodeSelector. It
 * returns true on the first node that meets the required node affinity (skipped for a named node),
 * is not cordoned, and tolerates every taint except PreferNoSchedule ones. Unknown expression
 * operators and unparsable Gt/Lt numbers count as matches, while a failed list counts as no node.
 */
#include "driver/kubernetes/checker.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "driver/kubernetes/fields.h"

namespace quillbay::driver::kubernetes {
namespace {

// Accepts only a whole base-10 integer: an empty string, trailing characters ("4x") or an
// out-of-range value give nullopt, while "-3" gives -3.
std::optional<long long> Integer(const std::string& s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Non-string entries in values are dropped, and a missing or non-string label reads as the empty
// string, so In [""] matches a node that lacks the label.
bool ExpressionMatches(const nlohmann::json& expr, const nlohmann::json& labels) {
  const std::string key = Text(expr, "key");
  const std::string op = Text(expr, "operator");
  std::vector<std::string> values;
  const nlohmann::json& vs = Member(expr, "values");
  if (vs.is_array()) {
    for (const nlohmann::json& v : vs) {
      if (v.is_string()) values.push_back(v.get<std::string>());
    }
  }
  const bool has = labels.is_object() && labels.contains(key) && labels[key].is_string();
  const std::string value = has ? labels[key].get<std::string>() : std::string();
  const bool in = std::find(values.begin(), values.end(), value) != values.end();
  if (op == "In") return in;
  if (op == "NotIn") return !in;
  if (op == "Exists") return has;
  if (op == "DoesNotExist") return !has;
  // Only the first value is compared. Without the label the result is false; with no values, or
  // when either side is not an integer, it is true. For example, Gt ["4"] passes on "8" and fails
  // on "4".
  if (op == "Gt" || op == "Lt") {
    if (!has) return false;
    if (values.empty()) return true;
    std::optional<long long> node_value = Integer(value);
    std::optional<long long> bound = Integer(values.front());
    if (!node_value || !bound) return true;
    return op == "Gt" ? *node_value > *bound : *node_value < *bound;
  }
  // An operator not listed here matches every node.
  return true;
}

// Kubernetes' own toleration rules: an empty operator means "Equal", and "Exists" with an empty
// key tolerates every taint. The effect is not compared: the check is approximate.
bool Tolerates(const nlohmann::json& toleration, const nlohmann::json& taint) {
  std::string op = Text(toleration, "operator");
  if (op.empty()) op = "Equal";
  const std::string key = Text(toleration, "key");
  // A keyed Exists compares only the key; the taint's value is ignored.
  if (op == "Exists") return key.empty() || key == Text(taint, "key");
  if (op == "Equal")
    return key == Text(taint, "key") && Text(toleration, "value") == Text(taint, "value");
  // Any other operator tolerates nothing.
  return false;
}

// Keeps no state between checks, so every Passes reflects the cluster at that moment.
class NodeChecker final : public ConstraintCheck {
 public:
  NodeChecker(std::shared_ptr<k8s::API> api, nlohmann::json pod_template)
      : api_(std::move(api)), spec_(Member(pod_template, "spec")) {}

  bool Passes(const Context& ctx) override {
    k8s::ListOptions query;
    // A nodeName wins: it becomes the field selector, the nodeSelector is ignored, and affinity is
    // skipped below.
    const std::string node_name = Text(spec_, "nodeName");
    if (!node_name.empty()) {
      query.field_selector = "metadata.name=" + node_name;
    } else if (const nlohmann::json& selector = Member(spec_, "nodeSelector");
               selector.is_object()) {
      // Pairs are joined with commas in the json object's iteration order, e.g. {disk: ssd, zone:
      // a} gives "disk=ssd,zone=a"; a non-string value gives "key=".
      for (auto& [k, v] : selector.items()) {
        if (!query.label_selector.empty()) query.label_selector += ",";
        query.label_selector += k + "=" + (v.is_string() ? v.get<std::string>() : "");
      }
    }
    // Nodes are cluster-scoped, hence the empty namespace.
    Result<nlohmann::json> nodes = api_->List(ctx, k8s::kNodes, "", query);
    if (!nodes.ok()) return false;
    for (const nlohmann::json& node : (*nodes)["items"]) {
      if (node_name.empty() && !CheckAffinity(Member(spec_, "affinity"), node)) continue;
      // Only a boolean true counts as cordoned; a missing field does not compare equal.
      if (Member(Member(node, "spec"), "unschedulable") == true) continue;
      if (AllTaintsTolerated(node)) return true;
    }
    return false;
  }

 private:
  // A node without a taints array has nothing to tolerate. Each remaining taint needs at least one
  // matching toleration, and one untolerated taint rejects the node.
  bool AllTaintsTolerated(const nlohmann::json& node) const {
    const nlohmann::json& taints = Member(Member(node, "spec"), "taints");
    if (!taints.is_array()) return true;
    const nlohmann::json& tolerations = Member(spec_, "tolerations");
    for (const nlohmann::json& taint : taints) {
      if (Text(taint, "effect") == "PreferNoSchedule") continue;
      bool tolerated = false;
      if (tolerations.is_array()) {
        for (const nlohmann::json& t : tolerations) tolerated = tolerated || Tolerates(t, taint);
      }
      if (!tolerated) return false;
    }
    return true;
  }

  const std::shared_ptr<k8s::API> api_;
  const nlohmann::json spec_;  // of the resource class's own copy of the template
};

}  // namespace

// Terms are alternatives and the expressions of a term must all match. A term without
// matchExpressions matches any node, and a required block whose terms are missing or empty matches
// none.
bool CheckAffinity(const nlohmann::json& affinity, const nlohmann::json& node) {
  const nlohmann::json& required =
      Member(Member(affinity, "nodeAffinity"), "requiredDuringSchedulingIgnoredDuringExecution");
  if (!required.is_object()) return true;
  const nlohmann::json& terms = Member(required, "nodeSelectorTerms");
  if (!terms.is_array()) return false;
  const nlohmann::json& labels = Member(Member(node, "metadata"), "labels");
  for (const nlohmann::json& term : terms) {
    const nlohmann::json& exprs = Member(term, "matchExpressions");
    bool all = true;
    if (exprs.is_array()) {
      for (const nlohmann::json& e : exprs) {
        if (!ExpressionMatches(e, labels)) {
          all = false;
          break;
        }
      }
    }
    if (all) return true;
  }
  return false;
}

// Each call builds an independent checker over its own copy of the template.
std::shared_ptr<ConstraintCheck> NewNodeChecker(std::shared_ptr<k8s::API> api,
                                                nlohmann::json pod_template) {
  return std::make_shared<NodeChecker>(std::move(api), std::move(pod_template));
}

}  // namespace quillbay::driver::kubernetes
