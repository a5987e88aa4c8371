/*
 * Tests the node checker against a fake API that returns a fixed node list for every query. It
 * covers taints, tolerations and cordoned nodes, each affinity operator, and the label or field
 * selector sent for each check. The fake ignores the selectors, so filtering is checked through
 * the recorded queries and the logic through the returned nodes.
 */
#include "driver/kubernetes/checker.h"

#include <gtest/gtest.h>

namespace quillbay::driver::kubernetes {
namespace {

using nlohmann::json;

// Gives its nodes to every list, or an error; records the queries.
class NodesAPI final : public k8s::API {
 public:
  // Returned unchanged by every List; assigning an Error makes the list fail.
  Result<json> nodes = json{{"items", json::array()}};
  // Each entry is "label selector|field selector".
  std::vector<std::string> queries;

  Result<json> List(const Context&, const k8s::Resource& res, const std::string&,
                    const k8s::ListOptions& o) override {
    // The checker must list nodes and nothing else.
    EXPECT_EQ(res.plural, "nodes");
    queries.push_back(o.label_selector + "|" + o.field_selector);
    return nodes;
  }
  // The checker never uses the remaining operations, so each fails with "unused".
  Result<k8s::ServerVersion> GetServerVersion(const Context&) override { return Unused(); }
  Result<json> Get(const Context&, const k8s::Resource&, const std::string&,
                   const std::string&) override {
    return Unused();
  }
  Result<json> Create(const Context&, const k8s::Resource&, const std::string&,
                      const json&) override {
    return Unused();
  }
  Error Delete(const Context&, const k8s::Resource&, const std::string&, const std::string&,
               const k8s::DeleteOptions&) override {
    return Unused();
  }
  Result<std::unique_ptr<k8s::Watch>> StartWatch(const Context&, const k8s::Resource&,
                                                 const std::string&,
                                                 const k8s::ListOptions&) override {
    return Unused();
  }

 private:
  static Error Unused() { return Error::New("unused"); }
};

// A node named "n"; the defaults give an untainted, schedulable node with no labels.
json Node(json labels = json::object(), json taints = json::array(), bool cordoned = false) {
  return {{"metadata", {{"name", "n"}, {"labels", labels}}},
          {"spec", {{"taints", taints}, {"unschedulable", cordoned}}}};
}

json Taint(const std::string& key, const std::string& effect, const std::string& value = "") {
  return {{"key", key}, {"value", value}, {"effect", effect}};
}

// A required affinity of one term holding one expression.
json Affinity(const std::string& key, const std::string& op, json values) {
  return {
      {"nodeAffinity",
       {{"requiredDuringSchedulingIgnoredDuringExecution",
         {{"nodeSelectorTerms",
           {{{"matchExpressions", {{{"key", key}, {"operator", op}, {"values", values}}}}}}}}}}}};
}

// Wraps spec as the template's "spec" and runs a single check over nodes.
bool Check(json spec, std::vector<json> nodes) {
  auto api = std::make_shared<NodesAPI>();
  api->nodes = json{{"items", nodes}};
  return NewNodeChecker(api, {{"spec", spec}})->Passes(Context::Background());
}

TEST(NodeCheckerTest, TaintsTolerationsAndCordonedNodes) {
  const json no_schedule = Taint("dedicated", "NoSchedule", "ci");
  // "Equal toleration, other value" fails because gpu differs from the taint's ci, and "one of two
  // usable" passes because a single fitting node is enough.
  struct Case {
    std::string name;
    json spec;
    std::vector<json> nodes;
    bool want;
  } cases[] = {
      {"plain node", json::object(), {Node()}, true},
      {"no nodes", json::object(), {}, false},
      {"tainted", json::object(), {Node({}, {no_schedule})}, false},
      {"Exists toleration",
       {{"tolerations", {{{"key", "dedicated"}, {"operator", "Exists"}}}}},
       {Node({}, {no_schedule})},
       true},
      {"Equal toleration, other value",
       {{"tolerations", {{{"key", "dedicated"}, {"operator", "Equal"}, {"value", "gpu"}}}}},
       {Node({}, {no_schedule})},
       false},
      // As Kubernetes reads them: no operator is "Equal", "Exists" without a key tolerates all.
      {"toleration without operator",
       {{"tolerations", {{{"key", "dedicated"}, {"value", "ci"}}}}},
       {Node({}, {no_schedule})},
       true},
      {"Exists without key",
       {{"tolerations", {{{"operator", "Exists"}}}}},
       {Node({}, {no_schedule})},
       true},
      {"PreferNoSchedule only", json::object(), {Node({}, {Taint("x", "PreferNoSchedule")})}, true},
      {"all cordoned", json::object(), {Node({}, {}, true), Node({}, {}, true)}, false},
      {"one of two usable", json::object(), {Node({}, {no_schedule}), Node()}, true},
  };
  // The case name is printed on failure.
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.spec, c.nodes), c.want) << c.name;
  }
}

TEST(NodeCheckerTest, RequiredAffinityOperators) {
  // Edge cases: In [""] passes on an unlabeled node (a missing label reads as empty), Gt "many"
  // passes when the label exists but fails without it, Gt without values passes, an unknown
  // operator passes, no affinity passes, and an empty term list fails.
  struct Case {
    json affinity;
    json labels;
    bool want;
  } cases[] = {
      {Affinity("zone", "In", {"a", "b"}), {{"zone", "b"}}, true},
      {Affinity("zone", "In", {"a", "b"}), {{"zone", "c"}}, false},
      {Affinity("zone", "In", {""}), json::object(), true},
      {Affinity("zone", "NotIn", {"a"}), json::object(), true},
      {Affinity("zone", "Exists", json::array()), {{"zone", "x"}}, true},
      {Affinity("zone", "DoesNotExist", json::array()), {{"zone", "x"}}, false},
      {Affinity("cpus", "Gt", {"4"}), {{"cpus", "8"}}, true},
      {Affinity("cpus", "Gt", {"4"}), {{"cpus", "4"}}, false},
      {Affinity("cpus", "Gt", {"4"}), {{"cpus", "2"}}, false},
      {Affinity("cpus", "Lt", {"4"}), {{"cpus", "2"}}, true},
      {Affinity("cpus", "Lt", {"4"}), {{"cpus", "8"}}, false},
      {Affinity("cpus", "Gt", {"many"}), {{"cpus", "2"}}, true},
      {Affinity("cpus", "Gt", {"many"}), json::object(), false},
      {Affinity("cpus", "Gt", json::array()), {{"cpus", "2"}}, true},
      {Affinity("cpus", "Weird", json::array()), json::object(), true},
      {json::object(), json::object(), true},
      {{{"nodeAffinity",
         {{"requiredDuringSchedulingIgnoredDuringExecution",
           {{"nodeSelectorTerms", json::array()}}}}}},
       json::object(),
       false},
  };
  // Calls CheckAffinity directly, with no API involved.
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAffinity(c.affinity, Node(c.labels)), c.want)
        << c.affinity.dump() << " on " << c.labels.dump();
  }
}

// The named node's NoExecute taint is not tolerated, so the first check fails.
TEST(NodeCheckerTest, OneServerSideQueryPerCheck) {
  auto api = std::make_shared<NodesAPI>();
  api->nodes = json{{"items", {Node({}, {Taint("t", "NoExecute")})}}};
  json by_name = {{"spec",
                   {{"nodeName", "node-7"},
                    {"nodeSelector", {{"zone", "a"}}},
                    {"affinity", Affinity("zone", "In", {"nowhere"})}}}};
  // A named node: only it is listed, its affinity is not looked at, its taints are.
  EXPECT_FALSE(NewNodeChecker(api, by_name)->Passes(Context::Background()));
  // An untainted node passes even though the affinity asks for zone "nowhere", which shows that a
  // named node's affinity is skipped.
  api->nodes = json{{"items", {Node()}}};
  EXPECT_TRUE(NewNodeChecker(api, by_name)->Passes(Context::Background()));
  // The fake returns the unlabeled node anyway; this check is here for the query it sends.
  EXPECT_TRUE(NewNodeChecker(api, {{"spec", {{"nodeSelector", {{"disk", "ssd"}, {"zone", "a"}}}}}})
                  ->Passes(Context::Background()));
  // A nodeName sends only a field selector and drops the nodeSelector; a nodeSelector becomes a
  // comma-joined label selector.
  EXPECT_EQ(api->queries, (std::vector<std::string>{"|metadata.name=node-7",
                                                    "|metadata.name=node-7", "disk=ssd,zone=a|"}));
  // A forbidden list means no suitable node.
  api->nodes = Error::New("nodes is forbidden");
  EXPECT_FALSE(NewNodeChecker(api, json::object())->Passes(Context::Background()));
}

}  // namespace
}  // namespace quillbay::driver::kubernetes
