/*
 * Builds a Connection, the REST config together with a client made from it, either from a
 * kubeconfig file or from the in-cluster configuration. Connect picks the way from the
 * environment. Each way loads a RestConfig, passes it to NewClient with options.client, and wraps
 * a failure of either step in its own text. All environment reads go through options.getenv when
 * it is set, and through the process environment otherwise.
 */
#include "kube/connect.h"

#include <cstdlib>

namespace quillbay::k8s {
namespace {

// nullopt only when the variable is unset; a variable set to nothing gives an empty string.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::function<std::optional<std::string>(const std::string&)> EnvOf(const ConnectOptions& o) {
  // An empty std::function in the options falls back to the process environment.
  return o.getenv ? o.getenv : ProcessEnv;
}

}  // namespace

Result<Connection> ClientFromPath(const std::string& path, const ConnectOptions& options) {
  Result<RestConfig> config = LoadKubeconfig(path, options.kubeconfig);
  if (!config.ok()) {
    return Error::New(
        fmt::format("unable to find local kube config [{}]: {}", path, config.error().Message()));
  }
  Result<std::shared_ptr<API>> api = NewClient(*config, options.client);
  if (!api.ok()) {
    return Error::New(fmt::format("unable to build kube config: {}", api.error().Message()));
  }
  return Connection{std::move(*config), std::move(*api)};
}

Result<Connection> ClientFromCluster(const ConnectOptions& options) {
  InClusterOptions in_cluster = options.in_cluster;
  // An in-cluster getenv given explicitly is kept; otherwise the connect-level lookup is used, so
  // one replaced environment reaches both the mode choice and the in-cluster loader.
  if (!in_cluster.getenv) in_cluster.getenv = EnvOf(options);
  Result<RestConfig> config = InClusterConfig(in_cluster);
  if (!config.ok()) {
    return Error::New(
        fmt::format("unable to find in-cluster configuration: {}", config.error().Message()));
  }
  Result<std::shared_ptr<API>> api = NewClient(*config, options.client);
  if (!api.ok()) {
    // No colon: the established wording of this message.
    return Error::New(fmt::format("unable to build kube config {}", api.error().Message()));
  }
  return Connection{std::move(*config), std::move(*api)};
}

Result<Connection> Connect(const std::string& kubeconfig_path, const ConnectOptions& options) {
  auto getenv = EnvOf(options);
  // Only presence counts: LOCAL_DEVELOPMENT set to an empty value still selects the kubeconfig
  // file.
  if (getenv("LOCAL_DEVELOPMENT").has_value()) {
    std::optional<std::string> home = getenv("HOME");
    if (!home || home->empty()) {
      return Error::New("could not get user home directory: $HOME is not defined");
    }
    std::string path;
    // Every '~' is replaced wherever it appears, not only a leading one: with HOME=/h, "~/a~b"
    // becomes "/h/a/hb".
    for (char c : kubeconfig_path) {
      if (c == '~') {
        path += *home;
      } else {
        path.push_back(c);
      }
    }
    Result<Connection> conn = ClientFromPath(path, options);
    // This branch words its prefix "can not", while the in-cluster branch below uses "cannot".
    if (!conn.ok()) return Error::New("can not create clients: " + conn.error().Message());
    return conn;
  }
  Result<Connection> conn = ClientFromCluster(options);
  if (!conn.ok()) return Error::New("cannot create clients: " + conn.error().Message());
  return conn;
}

}  // namespace quillbay::k8s
