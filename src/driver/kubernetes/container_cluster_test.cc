// The exec channel against the project's test cluster, whose simulated kubelet runs real
// container processes behind the real exec protocol.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "driver/kubernetes/container.h"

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

// One cluster for the whole suite, with one running pod "exec-1" (container "main").
class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartCluster("{}"); }

  // Starts the cluster with the given config (JSON) and creates the pod.
  static void StartCluster(const std::string& cluster_config) {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("exec_cluster_test_" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    std::string kubeconfig = (*dir_ / "kubeconfig").string();
    std::string config_file = (*dir_ / "cluster.json").string();
    std::ofstream(config_file) << cluster_config;
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::string state = (*dir_ / "state").string();
      ::execlp("python3", "python3", QB_KUBE_TEST_CLUSTER, "--config", config_file.c_str(),
               "--kubeconfig-out", kubeconfig.c_str(), "--state-dir", state.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd_ = in[1];  // the cluster stops when this closes
    FILE* lines = ::fdopen(out[0], "r");
    char line[512];
    bool ready = false;
    while (!ready && std::fgets(line, sizeof line, lines) != nullptr) {
      ready = std::strncmp(line, "READY ", 6) == 0;
    }
    std::fclose(lines);
    ASSERT_TRUE(ready) << "the test cluster did not start";
    std::string pod = (*dir_ / "pod.json").string();
    std::ofstream(pod) << R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"exec-1"},)"
                          R"("spec":{"containers":[{"name":"main","image":"debian:12"}]}})";
    std::string kubectl = "kubectl --kubeconfig " + kubeconfig + " ";
    ASSERT_EQ(std::system((kubectl + "apply -f " + pod + " >/dev/null").c_str()), 0);
    ASSERT_EQ(std::system((kubectl + "wait --for=condition=Ready pod/exec-1 --timeout=60s "
                                     ">/dev/null")
                              .c_str()),
              0);
    Result<k8s::RestConfig> config = k8s::LoadKubeconfig(kubeconfig);
    ASSERT_TRUE(config.ok()) << config.error().Message();
    config_ = new k8s::RestConfig(*config);
  }

  static void TearDownTestSuite() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    delete config_;
    dir_ = nullptr, config_ = nullptr, pid_ = -1, stdin_fd_ = -1;
  }

  void SetUp() override {
    if (config_ == nullptr) GTEST_SKIP() << "no test cluster";
  }

  static ContainerChannel Channel(std::string user = "", std::shared_ptr<k8s::Source> in = nullptr,
                                  SinkPtr out = nullptr) {
    return ContainerChannel(RealExec(*config_), "default", std::move(user), std::move(in),
                            std::move(out));
  }

  static inline fs::path* dir_ = nullptr;
  static inline pid_t pid_ = -1;
  static inline int stdin_fd_ = -1;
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

// A server older than Kubernetes 1.30 speaks only v4, which cannot end standard input without
// closing the connection: the channel refuses it with a clear error instead of hanging.
class V4OnlyClusterTest : public ClusterTest {
 protected:
  static void SetUpTestSuite() { StartCluster(R"({"exec_protocols": ["v4.channel.k8s.io"]})"); }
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
  static void SetUpTestSuite() { StartCluster(R"({"exec_idle_cut": 1})"); }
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
