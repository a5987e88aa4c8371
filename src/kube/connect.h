// The cluster-client factory: where the runner finds its cluster. With LOCAL_DEVELOPMENT set
// (to anything, also empty) it reads a kubeconfig file; otherwise it uses the pod's own service
// account, as a runner deployed into the cluster does.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.h"
#include "kube/client.h"
#include "kube/rest_config.h"

namespace quillbay::k8s {

struct Connection {
  RestConfig config;  // also what exec streams and further clients are built from
  std::shared_ptr<API> api;
};

struct ConnectOptions {
  // Environment lookup (LOCAL_DEVELOPMENT, HOME, the in-cluster variables); empty: getenv.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  KubeconfigOptions kubeconfig;
  InClusterOptions in_cluster;  // its getenv defaults to the one above
  ClientOptions client;
};

// Chooses the way as above. kubeconfig_path may hold "~", each replaced by the home directory
// ($HOME). Errors, texts flattened: "could not get user home directory: ...",
// "can not create clients: unable to find local kube config [<path>]: ...",
// "can not create clients: unable to build kube config: ...",
// "cannot create clients: unable to find in-cluster configuration: ...",
// "cannot create clients: unable to build kube config ...".
Result<Connection> Connect(const std::string& kubeconfig_path, const ConnectOptions& options = {});

// The two ways, without the wrapping "can(not) create clients" text.
Result<Connection> ClientFromPath(const std::string& path, const ConnectOptions& options = {});
Result<Connection> ClientFromCluster(const ConnectOptions& options = {});

}  // namespace quillbay::k8s
