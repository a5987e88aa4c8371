// The pod description against the real kubectl, live on the project's Kubernetes test cluster:
// the pods of testdata/describe/pods.json are created, and for each our text must equal
// `kubectl describe pod --show-events=false` of the same pod. Then a describer follows a pod
// through a real event watch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "driver/kubernetes/describer.h"
#include "driver/kubernetes/fields.h"
#include "kube/client.h"
#include "kube/rest_config.h"
#include "kube/status.h"
#include "kube/test_cluster.h"

namespace quillbay::driver::kubernetes {
namespace {

using nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Ages depend on when the text was made.
std::string WithoutAges(const std::string& text) {
  static const std::regex kLasts(R"(\(lasts [^)]*\))");
  return std::regex_replace(text, kLasts, "(lasts AGE)");
}

class DescriberClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access("/usr/bin/unshare", X_OK) != 0) return;
    if (std::system("kubectl version --client >/dev/null 2>&1") != 0) return;
    Result<std::unique_ptr<k8s::testing::TestCluster>> c = k8s::testing::TestCluster::Start({});
    if (!c.ok()) return;
    cluster_ = std::move(*c).release();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (cluster_ == nullptr) GTEST_SKIP() << "no test cluster or kubectl here";
    Result<k8s::RestConfig> config = k8s::LoadKubeconfig(cluster_->Kubeconfig());
    ASSERT_TRUE(config.ok()) << config.error().Message();
    api_ = k8s::NewClient(*config).value();
  }

  // kubectl's description of the pod; times in UTC as ours are.
  std::string Kubectl(const std::string& pod) {
    const std::string cmd = "KUBECONFIG='" + cluster_->Kubeconfig() +
                            "' TZ=UTC kubectl describe pod " + pod + " --show-events=false 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  // Waits (in real time, up to a minute) until the pod is in the state the fixture names.
  bool AwaitState(const std::string& name, const std::string& until) {
    for (int i = 0; i < 600; ++i) {
      Result<json> pod = api_->Get(ctx_, k8s::kPods, "default", name);
      if (pod.ok()) {
        const json& status = Member(*pod, "status");
        if (until == "Waiting" || until.rfind("waiting:", 0) == 0) {
          // Any reason but the first one, or the one named.
          for (const json& s : Member(status, "containerStatuses")) {
            const std::string reason = Text(Member(Member(s, "state"), "waiting"), "reason");
            if (until == "Waiting" ? !reason.empty() && reason != "ContainerCreating"
                                   : reason == until.substr(8)) {
              return true;
            }
          }
        } else if (Text(status, "phase") == until) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static k8s::testing::TestCluster* cluster_;
  std::shared_ptr<k8s::API> api_;
  Context ctx_ = Context::Background();
};

k8s::testing::TestCluster* DescriberClusterTest::cluster_ = nullptr;

TEST_F(DescriberClusterTest, DescriptionEqualsKubectls) {
  const json spec = json::parse(ReadFile(std::string(QB_DESCRIBE_TESTDATA) + "/pods.json"));
  for (const json& secret : spec["secrets"]) {
    ASSERT_TRUE(api_->Create(ctx_, k8s::kSecrets, "default", secret).ok());
  }
  for (const json& p : spec["pods"]) {
    ASSERT_TRUE(api_->Create(ctx_, k8s::kPods, "default", p["pod"]).ok());
  }
  for (const json& p : spec["pods"]) {
    const std::string name = p["name"];
    SCOPED_TRACE(name);
    ASSERT_TRUE(AwaitState(name, p["until"]));
    if (p.value("then", "") == "delete") {
      // Its container ignores SIGTERM: the pod stays Terminating for its grace period.
      ASSERT_FALSE(api_->Delete(ctx_, k8s::kPods, "default", name, {}));
      for (int i = 0; i < 600; ++i) {
        Result<json> pod = api_->Get(ctx_, k8s::kPods, "default", name);
        if (pod.ok() && !Text(Member(*pod, "metadata"), "deletionTimestamp").empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    // Both texts of one version of the pod: kubectl's read must fall between two equal reads.
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 50);
      json before = api_->Get(ctx_, k8s::kPods, "default", name).value();
      const std::string want = Kubectl(name);
      json after = api_->Get(ctx_, k8s::kPods, "default", name).value();
      if (before != after) continue;
      EXPECT_EQ(WithoutAges(DescribePod(after)), WithoutAges(want));
      break;
    }
  }
}

TEST_F(DescriberClusterTest, SnapshotOfARealPodAndItsEvents) {
  std::mutex mu;
  std::string screen;  // guarded by mu
  auto sink = std::make_shared<FuncSink>([&](std::string_view data) {
    std::lock_guard lock(mu);
    screen += data;
    return Error();
  });
  WorkPool pool({});
  TaskDescriber describer(api_, k8s::IsRetriable, Clock::Real(), pool);
  describer.Describe(ctx_, "default", "followed", TaskLifecycleLogger(sink, "Task lifecycle\n"));
  json pod = {{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata", {{"name", "followed"}}},
              {"spec",
               {{"terminationGracePeriodSeconds", 1},
                {"containers", {{{"name", "main"}, {"image", "debian:bookworm"}}}}}}};
  ASSERT_TRUE(api_->Create(ctx_, k8s::kPods, "default", pod).ok());
  ASSERT_TRUE(AwaitState("followed", "Running"));
  // The events may still be on their way: wait (in real time) for a snapshot that holds the
  // last of them, written at a window's end or by Stop.
  auto shown = [&] {
    std::lock_guard lock(mu);
    const size_t started = screen.rfind("Started container main");
    return started != std::string::npos &&
           screen.find("=== End of Describe Pod", started) != std::string::npos;
  };
  for (int i = 0; i < 300 && !shown(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  describer.Stop();
  EXPECT_TRUE(shown());
  std::lock_guard lock(mu);
  EXPECT_NE(screen.find("\x1b"
                        "cTask lifecycle\n\n=== Start of Describe Pod (Snapshot #1 at "),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Name:             followed\nNamespace:        default\n"),
            std::string::npos);
  EXPECT_NE(screen.find("default-scheduler  Successfully assigned default/followed to node-1"),
            std::string::npos)
      << screen;
  EXPECT_EQ(screen.substr(screen.size() - 7), ") ===\n\n") << screen;
}

}  // namespace
}  // namespace quillbay::driver::kubernetes
