// Runs tools/kube_test_cluster.py (the local API server) as a child process, for tests and
// benchmarks that talk to a real HTTPS Kubernetes API.
//
//   Result<std::unique_ptr<TestCluster>> c = TestCluster::Start({});
//   if (!c.ok()) GTEST_SKIP() << c.error().Message();   // no python3 or openssl here
//   RestConfig config = LoadKubeconfig((*c)->Kubeconfig()).value();
#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/errors.h"

namespace quillbay::k8s::testing {

struct TestClusterOptions {
  nlohmann::json config = nlohmann::json::object();  // the cluster config file's content
};

class TestCluster {
 public:
  // Starts the cluster and waits for its READY line. Errors: python3 or openssl cannot be found
  // in PATH (the text names it; callers usually skip), the child could not be started or ended
  // before it was ready.
  static Result<std::unique_ptr<TestCluster>> Start(const TestClusterOptions& options);
  // Closes the child's standard input (which stops it), waits for it, removes its files.
  ~TestCluster();
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  const std::string& URL() const { return url_; }  // "https://127.0.0.1:<port>"
  const std::string& Kubeconfig() const { return dir_kubeconfig_; }
  // The service-account mount written by the cluster: token, ca.crt, namespace.
  const std::string& InClusterDir() const { return dir_in_cluster_; }
  int Port() const { return port_; }
  // The cluster CA (PEM), read once at start.
  const std::string& CAPem() const { return ca_pem_; }

  // Calls a /_test endpoint (no Kubernetes credentials) and gives its JSON answer. Errors: the
  // transport's, or a non-2xx status (the text holds the body).
  Result<nlohmann::json> TestEndpoint(const std::string& method, const std::string& path,
                                      const nlohmann::json& body = nullptr) const;

 private:
  TestCluster() = default;

  std::string dir_;  // everything the cluster writes; removed at the end
  std::string dir_kubeconfig_;
  std::string dir_in_cluster_;
  std::string url_;
  std::string ca_pem_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;   // closing it stops the cluster
  int stdout_fd_ = -1;  // read up to READY, then only closed
};

}  // namespace quillbay::k8s::testing
