// The Kubernetes driver: every task in its own pod of the cluster the runner is connected to.
//
// NewDriver connects (kube/connect.h), completes the resource-class tokens from Kubernetes
// secrets, registers the garbage collector's loop and sets up SSH reruns; the Driver then hands
// out per-task records and reports the cluster's platform.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"
#include "driver/driver.h"
#include "driver/kubernetes/options.h"
#include "driver/kubernetes/ssh.h"
#include "kube/client.h"
#include "kube/connect.h"

namespace quillbay::driver::kubernetes {

struct Deps {
  // Connects to the cluster; empty: k8s::Connect.
  std::function<Result<k8s::Connection>(const std::string& kubeconfig)> connect;
  // Builds the Gateway API client from the connection settings; empty: k8s::NewClient.
  std::function<Result<std::shared_ptr<k8s::API>>(const k8s::RestConfig&)> gateway_client;
  Clock* clock = nullptr;  // retry waits, the GC loop; null: real
};

// The driver with its services and tokens. Errors: the connection's (Connect's texts),
// "no tokens set for runner resource class: \"<name>\"", "failed to set up SSH reruns: <cause>".
// A token secret that cannot be read is logged ("failed loading tokens from K8s secret", field
// "secret") and skipped.
Result<Bundle> NewDriver(const Context& ctx, Options options, Deps deps = {});

// The SSH rerun set-up; null when SSH reruns are disabled.
Result<std::shared_ptr<Reruns>> SetUpSSHReruns(std::shared_ptr<k8s::API> core,
                                               const k8s::RestConfig& rest, const Options& options,
                                               const Deps& deps);

}  // namespace quillbay::driver::kubernetes
