// The exec channel against the project's test cluster, whose simulated kubelet runs real
// container processes behind the real exec protocol.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "driver/kubernetes/container.h"
#include "kube/test_cluster.h"

namespace quillbay::driver::kubernetes {
namespace {

namespace fs = std::filesystem;

class StringSource : public k8s::Source {
 public:
  // Like the task's stdin buffer: empty until the token is put in.
  void Put(std::string data) { data_ = std::move(data), pos_ = 0; }
  Result<std::size_t> Read(const Context&, std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// One cluster for the whole suite, with two running pods: "exec-1" (container "main") and
// "exec-sh", whose image has no bash.
class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartCluster(nlohmann::json::object()); }

  // Starts the cluster with the given config and creates the pods.
  static void StartCluster(const nlohmann::json& cluster_config) {
    Result<std::unique_ptr<k8s::testing::TestCluster>> cluster =
        k8s::testing::TestCluster::Start({.config = cluster_config});
    if (!cluster.ok()) GTEST_SKIP() << cluster.error().Message();
    cluster_ = cluster->release();
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("exec_cluster_test_" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    std::string kubectl = "kubectl --kubeconfig " + cluster_->Kubeconfig() + " ";
    for (const auto& [pod, image] :
         {std::pair{"exec-1", "debian:12"}, std::pair{"exec-sh", "debian-no-bash:12"}}) {
      std::string file = (*dir_ / (std::string(pod) + ".json")).string();
      std::ofstream(file) << fmt::format(
          R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"{}"}},)"
          R"("spec":{{"containers":[{{"name":"main","image":"{}"}}]}}}})",
          pod, image);
      ASSERT_EQ(std::system((kubectl + "apply -f " + file + " >/dev/null").c_str()), 0);
    }
    ASSERT_EQ(std::system((kubectl + "wait --for=condition=Ready pod --all --timeout=60s "
                                     ">/dev/null")
                              .c_str()),
              0);
    Result<k8s::RestConfig> config = k8s::LoadKubeconfig(cluster_->Kubeconfig());
    ASSERT_TRUE(config.ok()) << config.error().Message();
    config_ = new k8s::RestConfig(*config);
  }

  static void TearDownTestSuite() {
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    delete config_;
    delete cluster_;  // stops the cluster and its containers
    dir_ = nullptr, config_ = nullptr, cluster_ = nullptr;
  }

  void SetUp() override {
    if (config_ == nullptr) GTEST_SKIP() << "no test cluster";
  }
  void TearDown() override {
    if (cluster_ != nullptr) (void)cluster_->TestEndpoint("DELETE", "/_test/faults");
  }

  static ContainerChannel Channel(std::string user = "", std::shared_ptr<k8s::Source> in = nullptr,
                                  SinkPtr out = nullptr, k8s::ExecOptions options = {}) {
    return ContainerChannel(RealExec(*config_, std::move(options)), "default", std::move(user),
                            std::move(in), std::move(out));
  }

  // Makes the next matching requests fail or misbehave (the cluster's /_test/faults).
  static void Fault(const nlohmann::json& fault) {
    Result<nlohmann::json> r = cluster_->TestEndpoint("POST", "/_test/faults", fault);
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // The faults not yet taken, with what is left of their counts.
  static nlohmann::json PendingFaults() {
    Result<nlohmann::json> r = cluster_->TestEndpoint("GET", "/_test/faults");
    return r.ok() ? (*r)["pending"] : nlohmann::json();
  }

  static inline k8s::testing::TestCluster* cluster_ = nullptr;
  static inline fs::path* dir_ = nullptr;
  static inline k8s::RestConfig* config_ = nullptr;
};

TEST_F(ClusterTest, CommandExitStatuses) {
  ContainerChannel ch = Channel();
  ch.Setup(Context::Background(), "exec-1", "main");
  EXPECT_EQ(ch.shell(), "/bin/bash");
  EXPECT_TRUE(ch.to_stdout());
  EXPECT_FALSE(ch.Cmd(Context::Background(), "exit 0"));
  for (int code : {1, 7}) {
    Error e = ch.Cmd(Context::Background(), "exit " + std::to_string(code));
    const auto* exit = As<k8s::ExitCodeError>(e);
    ASSERT_NE(exit, nullptr) << e.Message();
    EXPECT_EQ(exit->Code(), code);
    EXPECT_NE(As<ExecError>(e), nullptr);
  }
}

TEST_F(ClusterTest, StandardInputIsDeliveredAndEnded) {
  std::string out;
  auto sink = std::make_shared<FuncSink>([&](std::string_view d) {
    out += d;
    return Error();
  });
  auto in = std::make_shared<StringSource>();
  ContainerChannel ch = Channel("", in, sink);
  ch.Setup(Context::Background(), "exec-1", "main");
  out.clear();
  in->Put("token-123\n");
  // cat ends only when the end of its input arrives.
  EXPECT_FALSE(ch.Cmd(Context::Background(), "cat"));
  EXPECT_EQ(out, "token-123\n");
}

TEST_F(ClusterTest, RefusedUserFallsBackToTheDefaultOne) {
  ContainerChannel ch = Channel("no-such-user-xyz");
  ch.Setup(Context::Background(), "exec-1", "main");
  EXPECT_EQ(ch.user(), "");
  EXPECT_FALSE(ch.Cmd(Context::Background(), "true"));
}

TEST_F(ClusterTest, CopyToIsCheckedInsideTheContainer) {
  std::string src = (*dir_ / "agent").string();
  {
    std::mt19937 gen(7);
    std::ofstream file(src, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 40; ++i) {
      for (char& c : chunk) c = static_cast<char>(gen());
      file << chunk;
    }
    file << std::string(123, 'x');
  }
  ContainerChannel ch = Channel();
  ch.Setup(Context::Background(), "exec-1", "main");
  Error e = ch.CopyTo(Context::Background(), src, "/tmp/qb-exec-test/bin/agent");
  ASSERT_FALSE(e) << e.Message();
  EXPECT_FALSE(
      ch.Cmd(Context::Background(), "test $(stat -c %s /tmp/qb-exec-test/bin/agent) = 41943163"));
}

TEST_F(ClusterTest, ImageWithoutBashRunsEverythingWithSh) {
  ContainerChannel ch = Channel();
  ch.Setup(Context::Background(), "exec-sh", "main");
  EXPECT_EQ(ch.shell(), "/bin/sh");
  EXPECT_FALSE(ch.to_stdout());
  EXPECT_FALSE(ch.Cmd(Context::Background(), "test ! -e /bin/bash"));
  const Error failed = ch.Cmd(Context::Background(), "exit 3");  // As points into it
  const auto* exit = As<k8s::ExitCodeError>(failed);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->Code(), 3);
}

// A job user that may not write to the main process's output (owned by root): bash without
// output copying.
TEST_F(ClusterTest, UnwritableMainOutputTurnsOutputCopyingOff) {
  ContainerChannel root = Channel();
  root.Setup(Context::Background(), "exec-1", "main");
  ASSERT_FALSE(root.Cmd(Context::Background(), "id qbjob || useradd -M -s /bin/bash qbjob"));
  ContainerChannel ch = Channel("qbjob");
  ch.Setup(Context::Background(), "exec-1", "main");
  EXPECT_EQ(ch.user(), "qbjob");
  EXPECT_EQ(ch.shell(), "/bin/bash");
  EXPECT_FALSE(ch.to_stdout());
  EXPECT_FALSE(ch.Cmd(Context::Background(), "test $(id -un) = qbjob"));
}

// The server ends the stream cleanly but the command's Status never came: not a success.
TEST_F(ClusterTest, StreamEndedWithoutStatusIsAnUnexpectedEnd) {
  ContainerChannel ch = Channel();
  ch.Setup(Context::Background(), "exec-1", "main");
  Fault({{"path_regex", "/exec"}, {"exec", "cut"}});
  Error e = ch.Cmd(Context::Background(), "true");
  EXPECT_TRUE(Is(e, k8s::ErrConnectionUnexpectedlyTerminated())) << e.Message();
  EXPECT_EQ(PendingFaults().size(), 0U);
}

// Keep-alive notices a peer that stopped reading and answering (no pongs, no data).
TEST_F(ClusterTest, SilentPeerIsALostConnection) {
  k8s::ExecOptions options;
  options.ping_interval = std::chrono::milliseconds(200);
  ContainerChannel ch = Channel("", nullptr, nullptr, options);
  ch.Setup(Context::Background(), "exec-1", "main");
  Fault({{"path_regex", "/exec"}, {"exec", "stall"}});
  // Only a safety net: the peer's silence is noticed long before.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  Error e = ch.Cmd(ctx, "sleep 30");
  cancel();
  EXPECT_TRUE(Is(e, k8s::ErrConnectionUnexpectedlyTerminated())) << e.Message();
}

TEST_F(ClusterTest, BytesChangedInTransitFailTheChecksum) {
  std::string src = (*dir_ / "small").string();
  std::ofstream(src, std::ios::binary) << std::string(100 * 1024, 'a');
  ContainerChannel ch = Channel();
  ch.Setup(Context::Background(), "exec-1", "main");
  // Only the transfer (the words with mkfifo) gets its first byte of standard input flipped.
  Fault({{"path_regex", "mkfifo"}, {"exec", "flip_stdin"}});
  Error e = ch.CopyTo(Context::Background(), src, "/tmp/qb-flip/small");
  EXPECT_EQ(PendingFaults().size(), 0U);
  EXPECT_TRUE(e.Message().starts_with("invalid checksum: error executing command ")) << e.Message();
  EXPECT_NE(e.Message().find("| sha256sum -c -"), std::string::npos) << e.Message();
  const auto* exit = As<k8s::ExitCodeError>(e);
  ASSERT_NE(exit, nullptr) << e.Message();
  EXPECT_EQ(exit->Code(), 1);
}

// Refused exec upgrades: the API server's failure to reach the kubelet is retried, a refusal is
// final. Each case refuses the next two upgrades; what is left of the fault counts the attempts.
TEST_F(ClusterTest, RefusedUpgradesAreRetriedOnlyWhenTheBackendWasUnreachable) {
  struct Case {
    int status;
    std::string message;
    bool retried;
  };
  const std::vector<Case> cases = {
      {500, "error dialing backend: dial tcp 127.0.0.1:10250: connect: connection refused", true},
      {500, "Internal error occurred: something else", false},
      {403,
       R"(pods "exec-1" is forbidden: User "ci" cannot create resource "pods/exec" in API )"
       R"(group "" in the namespace "default")",
       false},
  };
  ContainerChannel ch = Channel();
  ch.Setup(Context::Background(), "exec-1", "main");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Fault({{"path_regex", "/exec"}, {"status", c.status}, {"message", c.message}, {"count", 2}});
    Error e = ch.Cmd(Context::Background(), "true");
    nlohmann::json pending = PendingFaults();
    if (c.retried) {
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(pending.size(), 0U);
    } else {
      EXPECT_NE(As<ExecError>(e), nullptr);
      EXPECT_NE(e.Message().find(c.message), std::string::npos) << e.Message();
      ASSERT_EQ(pending.size(), 1U);
      EXPECT_EQ(pending[0]["count"], 1);
    }
    (void)cluster_->TestEndpoint("DELETE", "/_test/faults");
  }
}

// A server older than Kubernetes 1.30 speaks only v4, which cannot end standard input without
// closing the connection: the channel refuses it with a clear error instead of hanging.
class V4OnlyClusterTest : public ClusterTest {
 protected:
  static void SetUpTestSuite() {
    StartCluster({{"exec_protocols", nlohmann::json::array({"v4.channel.k8s.io"})}});
  }
};

TEST_F(V4OnlyClusterTest, ExecNamesTheKubernetesVersionNeeded) {
  ContainerChannel ch = Channel();
  ch.Setup(Context::Background(), "exec-1", "main");
  Error e = ch.Cmd(Context::Background(), "true");
  EXPECT_NE(e.Message().find("of Kubernetes 1.30 or later"), std::string::npos) << e.Message();
  EXPECT_NE(As<ExecError>(e), nullptr);
}

// A proxy on the way cuts connections idle for a second: keep-alive pings keep a quiet command
// connected; without them the same command loses its connection.
class IdleCutClusterTest : public ClusterTest {
 protected:
  static void SetUpTestSuite() { StartCluster({{"exec_idle_cut", 1}}); }
};

TEST_F(IdleCutClusterTest, PingsKeepAQuietCommandConnected) {
  auto channel = [](Duration ping_interval) {
    k8s::ExecOptions options;
    options.ping_interval = ping_interval;
    return ContainerChannel(RealExec(*config_, options), "default", "");
  };
  ContainerChannel pinging = channel(std::chrono::milliseconds(200));
  pinging.Setup(Context::Background(), "exec-1", "main");
  Error e = pinging.Cmd(Context::Background(), "sleep 3");
  EXPECT_FALSE(e) << e.Message();

  ContainerChannel quiet = channel(Duration(0));
  quiet.Setup(Context::Background(), "exec-1", "main");
  EXPECT_TRUE(quiet.Cmd(Context::Background(), "sleep 3"));
}

}  // namespace
}  // namespace quillbay::driver::kubernetes
