// The client against a real HTTPS API server (tools/kube_test_cluster.py): logins, typed errors,
// retries of throttled calls, the life of watches as the server ends them, and many watches at
// once over HTTP/1.1 and HTTP/2, one of them held back by a consumer that does not read.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "kube/client.h"
#include "kube/connect.h"
#include "kube/rest_config.h"
#include "kube/retry.h"
#include "kube/status.h"
#include "kube/test_cluster.h"

namespace quillbay::k8s {
namespace {

using testing::TestCluster;

// Bounds the waits of a test that would otherwise hang; not a measure of speed.
Context Patience() {
  static const Context* const ctx =
      new Context(WithTimeout(Context::Background(), std::chrono::minutes(3)).first);
  return *ctx;
}

constexpr char kNamespace[] = "default";

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The certificate user may not read one secret, to see the server's refusal.
    Result<std::unique_ptr<TestCluster>> c = TestCluster::Start(
        {.config = {{"users", {{"kube-admin", {{"deny", {"get secrets locked"}}}}}},
                    {"foreground_deletion_delay", 0.2}}});
    if (!c.ok()) {
      skip_reason_ = new std::string(c.error().Message());
      return;
    }
    cluster_ = c->release();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
    delete skip_reason_;
    skip_reason_ = nullptr;
  }
  void SetUp() override {
    if (cluster_ == nullptr) GTEST_SKIP() << *skip_reason_;
  }

  static TestCluster& cluster() { return *cluster_; }

  // The number of watch streams the server holds open, once it reached 0 or the test's patience
  // ran out: the server notices a closed connection of an idle watch on its own schedule.
  static int OpenWatchesOnceSettled() {
    int open = -1;
    while (!Patience().Err()) {
      Result<nlohmann::json> watches = cluster_->TestEndpoint("GET", "/_test/watches");
      EXPECT_TRUE(watches.ok()) << watches.error().Message();
      if (!watches.ok()) return -1;
      open = (*watches)["open"];
      if (open == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return open;
  }

  // A client of the kubeconfig's current context (client certificate of "kube-admin").
  static std::shared_ptr<API> CertificateClient() {
    Result<RestConfig> config = LoadKubeconfig(cluster_->Kubeconfig());
    EXPECT_TRUE(config.ok()) << config.error().Message();
    if (!config.ok()) return nullptr;
    Result<std::shared_ptr<API>> api = NewClient(*config);
    EXPECT_TRUE(api.ok()) << api.error().Message();
    return api.ok() ? *api : nullptr;
  }

 private:
  static TestCluster* cluster_;
  static std::string* skip_reason_;
};

TestCluster* ClusterTest::cluster_ = nullptr;
std::string* ClusterTest::skip_reason_ = nullptr;

// The next event, or nullopt once the watch ended.
std::optional<WatchEvent> Next(Watch& w) {
  Result<WatchEvent> e = w.Events().Receive(Patience());
  if (!e.ok()) {
    EXPECT_TRUE(Is(e.error(), ChanClosed())) << e.error().Message();
    return std::nullopt;
  }
  return std::move(*e);
}

// Events until the watch ends.
int DrainCount(Watch& w) {
  int n = 0;
  while (Next(w)) ++n;
  return n;
}

nlohmann::json PendingPod(const std::string& name) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}}},
          {"spec",
           {{"schedulerName", "no-such-scheduler"},
            {"containers", {{{"name", "main"}, {"image", "busybox:1.36"}}}}}}};
}

TEST_F(ClusterTest, CertificateLoginCoversTheRestOperationsAndTheirErrors) {
  std::shared_ptr<API> api = CertificateClient();
  ASSERT_NE(api, nullptr);
  const Context ctx = Context::Background();

  Result<ServerVersion> version = api->GetServerVersion(ctx);
  ASSERT_TRUE(version.ok()) << version.error().Message();
  EXPECT_EQ(version->git_version.rfind("v1.", 0), 0u) << version->git_version;

  const nlohmann::json secret = {
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"metadata", {{"name", "creds-1"}, {"labels", {{"app", "cluster-test"}}}}},
      {"immutable", true},
      {"data", {{"token", "c2VjcmV0LXZhbHVl"}}}};
  Result<nlohmann::json> created = api->Create(ctx, kSecrets, kNamespace, secret);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ((*created)["metadata"]["name"], "creds-1");

  Result<nlohmann::json> got = api->Get(ctx, kSecrets, kNamespace, "creds-1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ((*got)["data"]["token"], "c2VjcmV0LXZhbHVl");
  EXPECT_EQ((*got)["immutable"], true);

  Result<nlohmann::json> listed =
      api->List(ctx, kSecrets, kNamespace, {.label_selector = "app=cluster-test"});
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ((*listed)["items"].size(), 1u);
  EXPECT_EQ((*listed)["items"][0]["metadata"]["name"], "creds-1");
  EXPECT_TRUE(api->List(ctx, kSecrets, kNamespace, {.label_selector = "app=other"})
                  .value()["items"]
                  .empty());

  // A foreground deletion keeps the object until its finalizer goes: wait for the DELETED
  // event, then it must be gone.
  Result<std::unique_ptr<Watch>> deletion =
      api->StartWatch(ctx, kSecrets, kNamespace, {.field_selector = "metadata.name=creds-1"});
  ASSERT_TRUE(deletion.ok()) << deletion.error().Message();
  ASSERT_FALSE(
      api->Delete(ctx, kSecrets, kNamespace, "creds-1", {.propagation_policy = "Foreground"}));
  std::optional<WatchEvent> e;
  while ((e = Next(**deletion)) && e->type != WatchEventType::kDeleted) {
  }
  ASSERT_TRUE(e.has_value()) << "the watch ended before the deletion";
  (*deletion)->Stop();
  Result<nlohmann::json> gone = api->Get(ctx, kSecrets, kNamespace, "creds-1");
  ASSERT_FALSE(gone.ok());
  ASSERT_NE(AsStatusError(gone.error()), nullptr) << gone.error().Message();
  EXPECT_EQ(AsStatusError(gone.error())->Reason(), "NotFound");
  EXPECT_EQ(AsStatusError(gone.error())->HttpStatus(), 404);

  Result<nlohmann::json> denied = api->Get(ctx, kSecrets, kNamespace, "locked");
  ASSERT_FALSE(denied.ok());
  ASSERT_NE(AsStatusError(denied.error()), nullptr) << denied.error().Message();
  EXPECT_EQ(AsStatusError(denied.error())->Reason(), "Forbidden");
  EXPECT_EQ(denied.error().Message(),
            "secrets \"locked\" is forbidden: User \"kube-admin\" cannot get resource "
            "\"secrets\" in API group \"\" in the namespace \"default\"");
  EXPECT_FALSE(IsRetriable(denied.error()));

  Result<nlohmann::json> nodes = api->List(ctx, kNodes, kNamespace, {});
  ASSERT_TRUE(nodes.ok()) << nodes.error().Message();
  ASSERT_FALSE((*nodes)["items"].empty());
  EXPECT_EQ((*nodes)["items"][0]["metadata"]["name"], "node-1");
}

// The service-account token of the pod's mount, directly and through the factory's choice; and
// the kubeconfig through the factory when developing locally.
TEST_F(ClusterTest, TokenAndKubeconfigLoginsReachTheServer) {
  const std::map<std::string, std::string> in_cluster_env = {
      {"KUBERNETES_SERVICE_HOST", "127.0.0.1"},
      {"KUBERNETES_SERVICE_PORT", std::to_string(cluster().Port())}};
  auto env_of = [](std::map<std::string, std::string> env) {
    return [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  const Context ctx = Context::Background();

  Result<RestConfig> in_cluster =
      InClusterConfig({.getenv = env_of(in_cluster_env), .dir = cluster().InClusterDir()});
  ASSERT_TRUE(in_cluster.ok()) << in_cluster.error().Message();
  Result<std::shared_ptr<API>> token_api = NewClient(*in_cluster);
  ASSERT_TRUE(token_api.ok()) << token_api.error().Message();
  Result<nlohmann::json> listed = (*token_api)->List(ctx, kSecrets, kNamespace, {});
  EXPECT_TRUE(listed.ok()) << listed.error().Message();

  ConnectOptions in_pod{.getenv = env_of(in_cluster_env)};
  in_pod.in_cluster.dir = cluster().InClusterDir();
  Result<Connection> from_pod = Connect("~/unused", in_pod);
  ASSERT_TRUE(from_pod.ok()) << from_pod.error().Message();
  Result<ServerVersion> pod_version = from_pod->api->GetServerVersion(ctx);
  EXPECT_TRUE(pod_version.ok()) << pod_version.error().Message();

  std::map<std::string, std::string> local_env = {{"LOCAL_DEVELOPMENT", ""}, {"HOME", "/nowhere"}};
  Result<Connection> local = Connect(cluster().Kubeconfig(), {.getenv = env_of(local_env)});
  ASSERT_TRUE(local.ok()) << local.error().Message();
  EXPECT_EQ(local->config.host, cluster().URL());
  Result<ServerVersion> local_version = local->api->GetServerVersion(ctx);
  EXPECT_TRUE(local_version.ok()) << local_version.error().Message();
}

TEST_F(ClusterTest, ThrottledCallsAreRetriedWithinTheSchedule) {
  std::shared_ptr<API> api = CertificateClient();
  ASSERT_NE(api, nullptr);
  const Context ctx = Context::Background();
  ASSERT_TRUE(api->Create(ctx, kSecrets, kNamespace,
                          {{"apiVersion", "v1"},
                           {"kind", "Secret"},
                           {"metadata", {{"name", "throttled"}}},
                           {"stringData", {{"a", "b"}}}})
                  .ok());
  auto get = [&] { return api->Get(ctx, kSecrets, kNamespace, "throttled"); };

  struct Case {
    int burst;
    bool survives;
  };
  for (const Case& c : {Case{2, true}, Case{5, false}}) {
    SCOPED_TRACE(c.burst);
    ASSERT_TRUE(cluster()
                    .TestEndpoint("POST", "/_test/faults",
                                  {{"method", "GET"},
                                   {"path_regex", "/secrets/"},
                                   {"status", 429},
                                   {"count", c.burst}})
                    .ok());
    Result<nlohmann::json> got = RetryOn(get, IsRetriable, StandardAPIRetry(), Clock::Real());
    ASSERT_TRUE(cluster().TestEndpoint("DELETE", "/_test/faults").ok());
    if (c.survives) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ((*got)["metadata"]["name"], "throttled");
    } else {
      ASSERT_FALSE(got.ok());
      ASSERT_NE(AsStatusError(got.error()), nullptr) << got.error().Message();
      EXPECT_EQ(AsStatusError(got.error())->Reason(), "TooManyRequests");
      EXPECT_EQ(AsStatusError(got.error())->HttpStatus(), 429);
    }
  }
  EXPECT_FALSE(api->Delete(ctx, kSecrets, kNamespace, "throttled", {}));
}

TEST_F(ClusterTest, WatchesSeeChangesAndEndCleanlyWhenCutStoppedOrCancelled) {
  std::shared_ptr<API> api = CertificateClient();
  ASSERT_NE(api, nullptr);
  const Context ctx = Context::Background();
  ASSERT_EQ(OpenWatchesOnceSettled(), 0) << "watches of earlier tests are still open";

  Result<std::unique_ptr<Watch>> w =
      api->StartWatch(ctx, kPods, kNamespace, {.field_selector = "metadata.name=watched-1"});
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_TRUE(api->Create(ctx, kPods, kNamespace, PendingPod("watched-1")).ok());
  std::optional<WatchEvent> added = Next(**w);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->type, WatchEventType::kAdded);
  EXPECT_EQ(added->object["metadata"]["name"], "watched-1");
  EXPECT_EQ(added->object["spec"]["schedulerName"], "no-such-scheduler");

  // The server ending the stream is the end of a watch, not a failure.
  Result<nlohmann::json> cut = cluster().TestEndpoint("POST", "/_test/cut-watches");
  ASSERT_TRUE(cut.ok()) << cut.error().Message();
  EXPECT_EQ((*cut)["cut"], 1);
  EXPECT_EQ(DrainCount(**w), 0);
  EXPECT_FALSE((*w)->Err()) << (*w)->Err().Message();

  Result<std::unique_ptr<Watch>> again =
      api->StartWatch(ctx, kPods, kNamespace, {.field_selector = "metadata.name=watched-2"});
  ASSERT_TRUE(again.ok()) << again.error().Message();
  ASSERT_TRUE(api->Create(ctx, kPods, kNamespace, PendingPod("watched-2")).ok());
  std::optional<WatchEvent> added_again = Next(**again);
  ASSERT_TRUE(added_again.has_value());
  EXPECT_EQ(added_again->object["metadata"]["name"], "watched-2");
  (*again)->Stop();  // idle now: nothing more matches its selector
  EXPECT_EQ(DrainCount(**again), 0);
  EXPECT_FALSE((*again)->Err()) << (*again)->Err().Message();

  auto [watch_ctx, cancel] = WithCancel(ctx);
  Result<std::unique_ptr<Watch>> cancelled =
      api->StartWatch(watch_ctx, kPods, kNamespace, {.field_selector = "metadata.name=none"});
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().Message();
  cancel();
  EXPECT_EQ(DrainCount(**cancelled), 0);
  EXPECT_FALSE((*cancelled)->Err()) << (*cancelled)->Err().Message();

  // The stopped and cancelled watches closed their connections.
  EXPECT_EQ(OpenWatchesOnceSettled(), 0);

  for (const char* name : {"watched-1", "watched-2"}) {
    EXPECT_FALSE(api->Delete(ctx, kPods, kNamespace, name, {}));
  }
}

// The established TCP connections of this network namespace to port (the cluster's): the
// runner's own, as no other client talks to the cluster meanwhile.
int ConnectionsTo(int port) {
  int n = 0;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const size_t colon = remote.rfind(':');
      if (state == "01" && colon != std::string::npos &&
          std::stoi(remote.substr(colon + 1), nullptr, 16) == port) {
        ++n;
      }
    }
  }
  return n;
}

nlohmann::json LabelledPod(const std::string& name, const std::string& group) {
  nlohmann::json pod = PendingPod(name);
  pod["metadata"]["labels"] = {{"group", group}};
  return pod;
}

// Many watches at once, as twenty tasks hold them, over both protocols the API server speaks.
class ManyWatchesTest : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Protocols, ManyWatchesTest, ::testing::Values(false, true),
                         [](const auto& param_info) {
                           return param_info.param ? std::string("http2") : "http1";
                         });

// A watch whose consumer does not read holds back its own stream only: the others see their
// events meanwhile, and it gets every one of its own, in order, once read. Over HTTP/2 all of
// them and the calls share one connection; over HTTP/1.1 each open watch has one.
TEST_P(ManyWatchesTest, AnUnreadWatchHoldsBackOnlyItselfAndLosesNothing) {
  const bool http2 = GetParam();
  Result<std::unique_ptr<TestCluster>> c = TestCluster::Start({.config = {{"http2", http2}}});
  if (!c.ok()) GTEST_SKIP() << c.error().Message();
  Result<RestConfig> config = LoadKubeconfig((*c)->Kubeconfig());
  ASSERT_TRUE(config.ok()) << config.error().Message();
  Result<std::shared_ptr<API>> client = NewClient(*config, {.watch_buffer = 2});
  ASSERT_TRUE(client.ok()) << client.error().Message();
  API& api = **client;
  const Context ctx = Context::Background();

  constexpr int kQuiet = 30;  // watches that see nothing, as most task watches do
  std::vector<std::unique_ptr<Watch>> quiet;
  for (int i = 0; i < kQuiet; ++i) {
    Result<std::unique_ptr<Watch>> w =
        api.StartWatch(ctx, kPods, kNamespace, {.label_selector = "group=none"});
    ASSERT_TRUE(w.ok()) << w.error().Message();
    quiet.push_back(std::move(*w));
  }
  Result<std::unique_ptr<Watch>> unread =
      api.StartWatch(ctx, kPods, kNamespace, {.label_selector = "group=flood"});
  ASSERT_TRUE(unread.ok()) << unread.error().Message();
  Result<std::unique_ptr<Watch>> read =
      api.StartWatch(ctx, kPods, kNamespace, {.label_selector = "group=other"});
  ASSERT_TRUE(read.ok()) << read.error().Message();

  constexpr int kFlood = 12;  // far more than the unread watch's buffer of 2
  for (int i = 0; i < kFlood; ++i) {
    std::string name = "flood-" + std::to_string(i);
    ASSERT_TRUE(api.Create(ctx, kPods, kNamespace, LabelledPod(name, "flood")).ok());
  }
  ASSERT_TRUE(api.Create(ctx, kPods, kNamespace, LabelledPod("other-0", "other")).ok());
  std::optional<WatchEvent> other = Next(**read);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->object["metadata"]["name"], "other-0");

  const int connections = ConnectionsTo((*c)->Port());
  if (http2) {
    EXPECT_EQ(connections, 1);
  } else {
    // One per watch, and the calls' connections that the client keeps for reuse (a few).
    EXPECT_GE(connections, kQuiet + 2);
    EXPECT_LE(connections, kQuiet + 2 + 8);
  }

  for (int i = 0; i < kFlood; ++i) {
    std::optional<WatchEvent> e = Next(**unread);
    ASSERT_TRUE(e.has_value()) << i;
    EXPECT_EQ(e->object["metadata"]["name"], "flood-" + std::to_string(i));
  }
  Result<nlohmann::json> cut = (*c)->TestEndpoint("POST", "/_test/cut-watches");
  ASSERT_TRUE(cut.ok()) << cut.error().Message();
  EXPECT_EQ((*cut)["cut"], kQuiet + 2);
  for (auto& w : quiet) EXPECT_EQ(DrainCount(*w), 0);
  EXPECT_EQ(DrainCount(**unread), 0);
  EXPECT_EQ(DrainCount(**read), 0);
  EXPECT_FALSE((*unread)->Err()) << (*unread)->Err().Message();
}

}  // namespace
}  // namespace quillbay::k8s
