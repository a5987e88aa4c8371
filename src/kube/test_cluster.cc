/*
 * Runs a Python test API server as a child process for tests that need a cluster. Start writes the
 * JSON config to a temporary directory and spawns the script on a pipe pair. It then waits for a
 * "READY <url>" line on the child's stdout and reads the CA certificate the script left in the
 * service-account directory. TestEndpoint makes separate HTTPS calls to that server, outside the
 * client under test. The destructor closes the child's stdin, waits for the child to exit and
 * deletes the directory.
 */
#include "kube/test_cluster.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/context.h"
#include "common/httpclient/transport.h"

extern char** environ;

namespace quillbay::k8s::testing {
namespace {

// An empty PATH entry means the current directory; an unset PATH finds nothing.
bool InPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) dir = ".";
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// One line of the child's output, without its end; false at the end of the output.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  char c = 0;
  for (;;) {
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line->empty();
    if (c == '\n') return true;
    line->push_back(c);
  }
}

}  // namespace

Result<std::unique_ptr<TestCluster>> TestCluster::Start(const TestClusterOptions& options) {
  // Debian's interpreter, which has the packages install-deps adds (python3-h2), when there is
  // one: a python3 earlier in PATH (a pyenv) may not.
  const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  for (const char* tool : {python, "openssl"}) {
    // An absolute interpreter path was already checked by access, so only bare names are looked up
    // in PATH.
    if (tool[0] != '/' && !InPath(tool)) return Errorf("{} is not installed", tool);
  }
  std::unique_ptr<TestCluster> c(new TestCluster());
  char tmpl[] = "/tmp/qb-kube-cluster-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Error::New("cannot make a temporary directory");
  // Set right away so the destructor removes the directory on every error return below.
  c->dir_ = tmpl;
  c->dir_kubeconfig_ = c->dir_ + "/kubeconfig";
  c->dir_in_cluster_ = c->dir_ + "/serviceaccount";
  const std::string config_path = c->dir_ + "/cluster.json";
  std::ofstream(config_path) << options.config.dump();

  int in[2];
  int out[2];
  // Close-on-exec keeps stray pipe ends out of the child; dup2 gives the copies at 0 and 1 a
  // descriptor without that flag, so those stay open.
  if (pipe2(in, O_CLOEXEC) != 0) return Error::New("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return Error::New("pipe");
  }
  c->stdin_fd_ = in[1];
  c->stdout_fd_ = out[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {python,
                                   std::string(QB_SOURCE_DIR) + "/tools/kube_test_cluster.py",
                                   "--port",
                                   "0",
                                   "--kubeconfig-out",
                                   c->dir_kubeconfig_,
                                   "--in-cluster-dir",
                                   c->dir_in_cluster_,
                                   "--state-dir",
                                   c->dir_ + "/state",
                                   "--config",
                                   config_path};
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must outlive posix_spawnp.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Port 0 asks the script to choose one; the chosen URL arrives in the READY line.
  int rc = posix_spawnp(&c->pid_, python, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends, so reading stdout sees end of file once the child exits
  // instead of blocking.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    // Stops the destructor from waiting on a process that never started; posix_spawnp returns the
    // error number instead of setting errno.
    c->pid_ = -1;
    return Errorf("cannot start python3: {}", strerror(rc));
  }
  std::string line;
  while (ReadLine(c->stdout_fd_, &line)) {
    if (line.rfind("READY ", 0) == 0) {
      c->url_ = line.substr(6);
      c->port_ = std::atoi(c->url_.substr(c->url_.rfind(':') + 1).c_str());
      break;
    }
  }
  if (c->url_.empty()) return Error::New("the test cluster ended before it was ready");
  std::ifstream ca(c->dir_in_cluster_ + "/ca.crt");
  std::stringstream pem;
  pem << ca.rdbuf();
  c->ca_pem_ = pem.str();
  return c;
}

TestCluster::~TestCluster() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Result<nlohmann::json> TestCluster::TestEndpoint(const std::string& method, const std::string& path,
                                                 const nlohmann::json& body) const {
  // A transport per call: these calls are rare, and a fresh one shares nothing with the client
  // under test.
  std::shared_ptr<httpclient::Transport> transport =
      httpclient::NewCurlTransport({.tls = {.ca_pem = ca_pem_}});
  httpclient::TransportRequest req{.method = method, .url = url_ + path};
  if (!body.is_null()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body.dump();
  }
  Result<httpclient::TransportResponse> answer =
      transport->RoundTrip(Context::Background(), req, nullptr);
  if (!answer.ok()) return Wrapf(answer.error(), "{} {}", method, path);
  // Non-2xx answers become errors that include the raw body.
  if (answer->status < 200 || answer->status >= 300) {
    return Errorf("{} {}: status {}: {}", method, path, answer->status, answer->body);
  }
  // With exceptions turned off, bad JSON yields a discarded value instead of throwing.
  nlohmann::json doc = nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Errorf("{} {}: not JSON: {}", method, path, answer->body);
  return doc;
}

}  // namespace quillbay::k8s::testing
