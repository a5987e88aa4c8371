// The pod's own service account: the API server from the environment Kubernetes sets in every
// container, the token and CA from the mounted secret.
#include <cstdlib>

#include "kube/credentials_internal.h"

namespace quillbay::k8s {

namespace {

constexpr const char* kDefaultDir = "/var/run/secrets/kubernetes.io/serviceaccount";

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

Result<RestConfig> InClusterConfig(const InClusterOptions& options) {
  auto getenv = options.getenv ? options.getenv : ProcessEnv;
  std::string host = getenv("KUBERNETES_SERVICE_HOST").value_or("");
  std::string port = getenv("KUBERNETES_SERVICE_PORT").value_or("");
  if (host.empty() || port.empty()) {
    return Error::New(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  std::string dir = options.dir;
  if (dir.empty()) dir = getenv("QUILLBAY_KUBE_IN_CLUSTER_DIR").value_or("");
  if (dir.empty()) dir = kDefaultDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  RestConfig config;
  bool ipv6 = host.find(':') != std::string::npos;
  config.host = "https://" + (ipv6 ? "[" + host + "]" : host) + ":" + port;
  Clock& clock = options.clock ? *options.clock : Clock::Real();
  auto credentials = internal::FileTokenCredentials(dir + "/token", clock, {});
  if (!credentials) return credentials.error();
  config.credentials = std::move(*credentials);
  // Without a readable CA the installed roots are tried, as client-go goes on without one.
  Result<std::string> ca = internal::ReadFileText(dir + "/ca.crt");
  if (ca && ca->find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    config.ca_pem = std::move(*ca);
  }
  return config;
}

}  // namespace quillbay::k8s
