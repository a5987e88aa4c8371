// Whether a resource class's pods could be placed now: a quick, approximate scheduling test of
// its pod template against the cluster's nodes (node selector or node name, required node
// affinity, taints and tolerations, cordoned nodes).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

#include "driver/driver.h"
#include "kube/client.h"

namespace quillbay::driver::kubernetes {

// True when the node satisfies the required node affinity of affinity (a pod spec's
// "affinity"); true without one.
bool CheckAffinity(const nlohmann::json& affinity, const nlohmann::json& node);

// The check of one resource class: one node list per check, filtered by the server. A list that
// fails counts as no suitable node. Used by one check loop at a time.
std::shared_ptr<ConstraintCheck> NewNodeChecker(std::shared_ptr<k8s::API> api,
                                                nlohmann::json pod_template);

}  // namespace quillbay::driver::kubernetes
