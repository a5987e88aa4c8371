/*
 * Tests CleanUpDanglingObjects against a fake API that serves preset lists by resource plural and
 * records, in order, every list it is asked for and every deletion it performs. RunOnce fixes the
 * wall time at kNow, runs one pass with a 5h5m threshold, and returns the deletions, the lists and
 * the single "k8s-gc: clean" span. That span's "error" text holds the joined errors. The Pod,
 * Secret and Terminated helpers build objects whose creation times are offsets back from kNow.
 */
#include "driver/kubernetes/gc.h"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/o11y/o11y.h"
#include "common/o11y/testing.h"

namespace quillbay::driver::kubernetes {
namespace {

using nlohmann::json;

// Lists what the test put in (or the error it set) and records deletions.
class FakeAPI final : public k8s::API {
 public:
  // Each plural answers with either a list or an error.
  std::map<std::string, Result<json>> lists;   // by resource plural
  // A name listed here fails its deletion and is left out of `deleted`.
  std::map<std::string, Error> delete_errors;  // by object name
  std::vector<std::string> deleted;            // "pods/name", in order
  // Each entry is the plural plus the label selector, which is empty for nodes.
  std::vector<std::string> listed;             // "plural?selector"

  Result<json> List(const Context&, const k8s::Resource& res, const std::string& ns,
                    const k8s::ListOptions& options) override {
    listed.push_back(res.plural + "?" + options.label_selector);
    // Nodes are not namespaced, so the namespace is checked only for namespaced resources.
    if (res.namespaced) {
      EXPECT_EQ(ns, "ci");
    }
    auto it = lists.find(res.plural);
    // A plural the test did not fill answers as an empty list, so each test sets only the lists it
    // needs.
    if (it == lists.end()) return json{{"items", json::array()}};
    return it->second;
  }
  Error Delete(const Context&, const k8s::Resource& res, const std::string& ns,
               const std::string& name, const k8s::DeleteOptions& options) override {
    EXPECT_EQ(ns, "ci");
    EXPECT_EQ(options.propagation_policy, "Foreground");
    auto it = delete_errors.find(name);
    if (it != delete_errors.end()) return it->second;
    deleted.push_back(res.plural + "/" + name);
    return Error();
  }
  Result<k8s::ServerVersion> GetServerVersion(const Context&) override { return Unused(); }
  Result<json> Get(const Context&, const k8s::Resource&, const std::string&,
                   const std::string&) override {
    return Unused();
  }
  Result<json> Create(const Context&, const k8s::Resource&, const std::string&,
                      const json&) override {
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

// 2030-01-01T12:00:00Z as the simulated clock's wall time.
const Time kNow = std::chrono::sys_days(std::chrono::year(2030) / 1 / 1) + std::chrono::hours(12);
const Duration kThreshold = std::chrono::hours(5) + std::chrono::minutes(5);

// The time is cut to whole seconds and formatted in UTC. For example, Ago(kThreshold) gives
// "2030-01-01T06:55:00Z".
std::string Ago(Duration d) {
  const auto t = std::chrono::time_point_cast<std::chrono::seconds>(kNow - d);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", t);
}

// By default the pod is Running on node-1 with no container statuses. An empty node leaves out
// spec.nodeName, which models an unscheduled pod.
json Pod(const std::string& name, Duration age, const std::string& phase = "Running",
         const std::string& node = "node-1", json statuses = json::array()) {
  json spec = json::object();
  if (!node.empty()) spec["nodeName"] = node;
  return {{"metadata", {{"name", name}, {"creationTimestamp", Ago(age)}}},
          {"spec", spec},
          {"status", {{"phase", phase}, {"containerStatuses", statuses}}}};
}

// Builds a one-entry status list whose container has terminated with the given reason.
json Terminated(const std::string& container, const std::string& reason) {
  return json::array(
      {{{"name", container}, {"state", {{"terminated", {{"reason", reason}, {"exitCode", 1}}}}}}});
}

json Secret(const std::string& name, Duration age) {
  return {{"metadata", {{"name", name}, {"creationTimestamp", Ago(age)}}}};
}

json List(std::vector<json> items) { return {{"items", items}}; }

struct RunResult {
  std::vector<std::string> deleted;
  std::vector<std::string> listed;
  o11y::testing::RecordedSpan span;
};

// A fresh provider for each run means the spans seen are only this run's. A default span is
// returned if none was recorded, after the EXPECT has already failed.
RunResult RunOnce(FakeAPI& api, bool nodes_allowed) {
  SimulatedClock clock;
  clock.SetWallTime(kNow);
  auto provider = std::make_shared<o11y::testing::RecordingProvider>();
  GCConfig config{.namespace_name = "ci",
                  .interval = std::chrono::minutes(3),
                  .threshold = kThreshold,
                  .is_authorized_to_get_nodes = nodes_allowed};
  CleanUpDanglingObjects(o11y::WithProvider(Context::Background(), provider), config, api, clock);
  auto spans = provider->SpansNamed("k8s-gc: clean");
  EXPECT_EQ(spans.size(), 1u);
  return {api.deleted, api.listed, spans.empty() ? o11y::testing::RecordedSpan{} : spans[0]};
}

const Duration kMin = std::chrono::minutes(1);

// Walking the pods: "young" at 5h4m and "exactly" at 5h5m are kept, since the age test is strict.
// "old" goes by age, "failed" by its phase and "primary-error" by its reason. "primary-done"
// ("Completed") and "other-error" (not the primary container) stay. "node-gone" is on node-9,
// which is absent from the node list, and "unscheduled" has no node. For the secrets, "old" and
// "failed" go although they are only a minute old, because pods of those names were deleted.
// "orphan-old" goes by age, and "orphan-young" and "young" stay.
TEST(GarbageCollectorTest, WhatARunDeletes) {
  FakeAPI api;
  api.lists.insert_or_assign("nodes", List({{{"metadata", {{"name", "node-1"}}}}}));
  api.lists.insert_or_assign(
      "pods",
      List({Pod("young", kThreshold - kMin), Pod("exactly", kThreshold),
            Pod("old", kThreshold + kMin), Pod("failed", kMin, "Failed"),
            Pod("primary-error", kMin, "Running", "node-1", Terminated("primary", "Error")),
            Pod("primary-done", kMin, "Running", "node-1", Terminated("primary", "Completed")),
            Pod("other-error", kMin, "Running", "node-1", Terminated("secondary-1", "Error")),
            Pod("node-gone", kMin, "Running", "node-9"), Pod("unscheduled", kMin, "Pending", "")}));
  api.lists.insert_or_assign(
      "secrets",
      List({Secret("young", kMin),
            Secret("old", kMin),
            Secret("failed", kMin),
            Secret("orphan-old", kThreshold + kMin),
            Secret("orphan-young", kMin),
            // Centuries old: near the clock's first year, where an age overflows.
            {{"metadata",
              {{"name", "orphan-ancient"}, {"creationTimestamp", "1680-01-01T00:00:00Z"}}}}}));
  RunResult run = RunOnce(api, true);
  EXPECT_EQ(run.deleted,
            (std::vector<std::string>{"pods/old", "pods/failed", "pods/primary-error",
                                      "pods/node-gone", "secrets/old", "secrets/failed",
                                      "secrets/orphan-old", "secrets/orphan-ancient"}));
  const std::string selector = "app.kubernetes.io/managed-by=quillbay-kube-runner";
  // The lists run nodes, then pods, then secrets, and only the pod and secret lists carry the
  // managed-by selector.
  EXPECT_EQ(run.listed,
            (std::vector<std::string>{"nodes?", "pods?" + selector, "secrets?" + selector}));
  // "<absent>" means no error was set on the span.
  EXPECT_EQ(run.span.Text("error"), "<absent>");
}

// Without the right to list nodes, or when the list fails, no pod is taken for lost.
TEST(GarbageCollectorTest, NodesAreCheckedOnlyWithATruePictureOfThem) {
  // In both cases the pod on node-9 survives. When allowed, the failed node list shows up as the
  // span's error. When not allowed, nodes are never listed at all.
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    FakeAPI api;
    api.lists.insert_or_assign("nodes", Error::New("nodes is forbidden"));
    api.lists.insert_or_assign("pods", List({Pod("elsewhere", kMin, "Running", "node-9")}));
    RunResult run = RunOnce(api, allowed);
    EXPECT_TRUE(run.deleted.empty());
    EXPECT_EQ(run.listed.front() == "nodes?", allowed);
    EXPECT_EQ(run.span.Text("error"),
              allowed ? "failed to get list of nodes: nodes is forbidden" : "<absent>");
  }
}

// The secrets list fails and pod "a" cannot be deleted, yet "b" is still deleted. Nodes are not
// allowed, so no node error appears, and the two errors are joined with a newline in the order
// they happened.
TEST(GarbageCollectorTest, ErrorsAreJoinedOnTheSpanAndTheRunGoesOn) {
  FakeAPI api;
  api.lists.insert_or_assign("pods",
                             List({Pod("a", kThreshold + kMin), Pod("b", kThreshold + kMin)}));
  api.lists.insert_or_assign("secrets", Error::New("secrets is forbidden"));
  api.delete_errors.insert_or_assign("a", Error::New("conflict"));
  RunResult run = RunOnce(api, false);
  EXPECT_EQ(run.deleted, (std::vector<std::string>{"pods/b"}));
  EXPECT_EQ(run.span.Text("error"),
            "failed to get list of secrets: secrets is forbidden\nfailed to delete pod: conflict");
}

// "Failed" is enough on its own, and "ContainerCannotRunERROR" matches without regard to case. A
// Completed primary container does not count, and an empty object reads as not failed.
TEST(GarbageCollectorTest, IsFailed) {
  EXPECT_TRUE(IsFailed(Pod("p", kMin, "Failed")));
  EXPECT_TRUE(
      IsFailed(Pod("p", kMin, "Running", "n", Terminated("primary", "ContainerCannotRunERROR"))));
  EXPECT_FALSE(IsFailed(Pod("p", kMin, "Succeeded", "n", Terminated("primary", "Completed"))));
  EXPECT_FALSE(IsFailed(json::object()));
}

}  // namespace
}  // namespace quillbay::driver::kubernetes
