// The task pod and secret as a cluster sees them: built, created on the project's Kubernetes
// test cluster, read back, and watched until they run (or clearly will not).
#include <gtest/gtest.h>
#include <unistd.h>

#include "driver/kubernetes/pod.h"
#include "driver/kubernetes/startup.h"
#include "kube/client.h"
#include "kube/rest_config.h"
#include "kube/status.h"
#include "kube/test_cluster.h"

namespace quillbay::driver::kubernetes {
namespace {

using nlohmann::json;

// Every test in the suite shares one test cluster, started once; each test gets its own API
// client. When the cluster cannot start, every test is skipped rather than failed.
class PodClusterTest : public ::testing::Test {
 protected:
  // Leaves cluster_ null, which makes SetUp skip, when unshare is not executable or the cluster
  // fails to start. release() hands ownership to the raw static pointer that TearDownTestSuite
  // deletes.
  static void SetUpTestSuite() {
    // Containers of the simulated kubelet are process trees in namespaces of their own.
    if (access("/usr/bin/unshare", X_OK) != 0) return;
    Result<std::unique_ptr<k8s::testing::TestCluster>> c = k8s::testing::TestCluster::Start({});
    if (!c.ok()) return;
    cluster_ = std::move(*c).release();
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this runs the same whether or not the cluster
    // started. Resetting to null leaves no dangling pointer for a later suite.
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (cluster_ == nullptr) GTEST_SKIP() << "no test cluster here (python3, openssl, unshare)";
    // Each test builds a fresh client from the kubeconfig the running test cluster provides, so
    // api_ never outlives its suite's cluster.
    Result<k8s::RestConfig> config = k8s::LoadKubeconfig(cluster_->Kubeconfig());
    ASSERT_TRUE(config.ok()) << config.error().Message();
    api_ = k8s::NewClient(*config).value();
  }

  // Builds a task record with two job containers. The primary has registry credentials, so the
  // secret becomes a Docker configuration and the pod pulls with it. A busybox service container
  // sleeps for an hour. The pod template adds a "team" label, a one-second termination grace
  // period and a memory limit on its container, which MapContainers copies into each mapped
  // container.
  TaskRecord Record(const std::string& job_id, const std::string& image) {
    TaskRecord t;
    t.client = api_;
    t.namespace_name = "default";
    t.pod_config = {{"metadata", {{"labels", {{"team", "web"}}}}},
                    {"spec",
                     {{"terminationGracePeriodSeconds", 1},
                      {"containers", {{{"resources", {{"limits", {{"memory", "1Gi"}}}}}}}}}}};
    t.tc.job_id = job_id;
    t.tc.index = 0;
    t.tc.claim.allocation = "alloc1";
    t.tc.claim.resource_class = "acme/small";
    t.tc.claim.agent_version = "1.2.3";
    t.tc.claim.task_token = secret::String("task-token-x");
    t.tc.built_in_env = {{"BUILD_NUM", "42"}};
    job::ContainerConfig primary;
    primary.image = image;
    job::AuthConfig auth;
    auth.server_address = "registry.example";
    auth.username = "bot";
    auth.password = secret::String("pw");
    primary.auth = auth;
    job::ContainerConfig service;
    service.image = "busybox:1.36";
    service.command = {"sleep", "3600"};
    // The test builds the container list itself and never appends a logging container, so the pod
    // has exactly these two containers.
    t.tc.job.containers = {primary, service};
    return t;
  }

  // This is static because SetUpTestSuite and TearDownTestSuite are static; every test in the
  // suite reads the same pointer.
  static k8s::testing::TestCluster* cluster_;
  std::shared_ptr<k8s::API> api_;
  Context ctx_ = Context::Background();
};

k8s::testing::TestCluster* PodClusterTest::cluster_ = nullptr;

// What the server stored is what was sent, apart from the defaults it fills in.
void ExpectSubset(const json& sent, const json& stored, const std::string& path) {
  // Objects must contain every sent key, but they may have more, because the server adds defaults.
  // Arrays must have the same length and match element by element, so stored containers must keep
  // the sent order. Scalars must be equal. An ASSERT failure inside this helper records the
  // failure and returns from the helper only; the calling test keeps running.
  if (sent.is_object()) {
    ASSERT_TRUE(stored.is_object()) << path;
    for (auto& [k, v] : sent.items()) {
      ASSERT_TRUE(stored.contains(k)) << path << "." << k << " missing from " << stored.dump();
      ExpectSubset(v, stored[k], path + "." + k);
    }
  } else if (sent.is_array()) {
    ASSERT_TRUE(stored.is_array()) << path;
    ASSERT_EQ(sent.size(), stored.size()) << path;
    for (size_t i = 0; i < sent.size(); ++i) {
      ExpectSubset(sent[i], stored[i], path + "[" + std::to_string(i) + "]");
    }
  } else {
    EXPECT_EQ(sent, stored) << path;
  }
}

// Follows the order the task start uses: secret first, so the pod template can name it for image
// pulls, then containers, then the pod. It then checks that the server kept what was built, waits
// for the pod to run, and deletes both objects.
TEST_F(PodClusterTest, BuiltObjectsAreStoredAsSentAndTheTaskPodComesUp) {
  TaskRecord t = Record("job-up", "busybox:1.36");
  // An Error that tests false means success, so ASSERT_FALSE is the success check for both
  // creations.
  ASSERT_FALSE(CreateSecret(ctx_, t));
  json containers = MapContainers(t.tc.job.containers, TemplateContainer(t), t.Pidfile());
  // Adds the liveness probe and pre-stop hook to the primary container before the pod is created,
  // so they are part of what ExpectSubset compares below.
  ConfigurePrimary(containers[0], t.Pidfile());
  ASSERT_FALSE(CreatePod(ctx_, t, containers));
  ASSERT_TRUE(t.secret && t.pod);

  const std::string name = ObjectName(t);
  Result<json> secret = api_->Get(ctx_, k8s::kSecrets, "default", name);
  ASSERT_TRUE(secret.ok()) << secret.error().Message();
  EXPECT_EQ((*secret)["type"], "kubernetes.io/dockerconfigjson");
  // Compares the object CreateSecret stored in t.secret with the server's copy, data and labels
  // only; the type is checked exactly above.
  ExpectSubset((*t.secret)["data"], (*secret)["data"], "secret.data");
  ExpectSubset((*t.secret)["metadata"]["labels"], (*secret)["metadata"]["labels"], "labels");

  Result<json> pod = api_->Get(ctx_, k8s::kPods, "default", name);
  ASSERT_TRUE(pod.ok()) << pod.error().Message();
  ExpectSubset((*t.pod)["spec"]["containers"], (*pod)["spec"]["containers"], "containers");
  ExpectSubset((*t.pod)["metadata"]["labels"], (*pod)["metadata"]["labels"], "labels");
  // This is exact equality rather than a subset check: the stored pull-secret list must be the
  // very one the pod was built with.
  EXPECT_EQ((*pod)["spec"]["imagePullSecrets"], (*t.pod)["spec"]["imagePullSecrets"]);

  // The primary container's shell waits on its open standard input: the pod runs.
  Result<json> running =
      WaitForStartup(ctx_, *api_, k8s::IsRetriable, "default", name, Clock::Real());
  ASSERT_TRUE(running.ok()) << running.error().Message();
  EXPECT_EQ((*running)["metadata"]["name"], name);
  // Foreground propagation asks the server to finish deleting dependents before the object itself.
  // Each Error tests false on success.
  EXPECT_FALSE(
      api_->Delete(ctx_, k8s::kPods, "default", name, {.propagation_policy = "Foreground"}));
  EXPECT_FALSE(
      api_->Delete(ctx_, k8s::kSecrets, "default", name, {.propagation_policy = "Foreground"}));
}

// No secret is created here, only the pod. Every mapped container copies the template's
// imagePullPolicy "Never", and the primary's image does not exist on the node. The startup wait
// must then fail with the kubelet's reason instead of waiting out a timeout.
TEST_F(PodClusterTest, AnImageThatMayNotBePulledFailsTheStartAtOnce) {
  TaskRecord t = Record("job-never", "never-pull:1");
  // This is set on the template container before mapping, so each container built from the copy
  // inherits it.
  t.pod_config["spec"]["containers"][0]["imagePullPolicy"] = "Never";
  json containers = MapContainers(t.tc.job.containers, TemplateContainer(t), t.Pidfile());
  ConfigurePrimary(containers[0], t.Pidfile());
  ASSERT_FALSE(CreatePod(ctx_, t, containers));
  Result<json> started =
      WaitForStartup(ctx_, *api_, k8s::IsRetriable, "default", ObjectName(t), Clock::Real());
  ASSERT_FALSE(started.ok());
  // The whole message is compared. It combines the pod's pending state with the waiting reason and
  // message the kubelet reports for the primary container.
  EXPECT_EQ(started.error().Message(),
            "Pod pending with unrecoverable error: reason: ErrImageNeverPull: message: Container "
            "image \"never-pull:1\" is not present with pull policy of Never");
  EXPECT_FALSE(api_->Delete(ctx_, k8s::kPods, "default", ObjectName(t), {}));
}

}  // namespace
}  // namespace quillbay::driver::kubernetes
