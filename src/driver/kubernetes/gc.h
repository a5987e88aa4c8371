// Garbage collection of the task pods and secrets that no Cleanup removed (a killed runner, a
// failed deletion, pod deletion switched off, a vanished node). A run deletes, in its namespace,
// every managed pod that is too old, failed or lost with its node, and every managed secret that
// is too old or whose pod it deleted. It knows nothing of running tasks: the age threshold is
// what protects them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "common/duration.h"
#include "kube/client.h"

namespace quillbay::driver::kubernetes {

struct GCConfig {
  std::string namespace_name;
  Duration interval{0};   // the loop's period; not used within a run
  Duration threshold{0};  // the largest age of a pod or secret
  bool is_authorized_to_get_nodes = false;
};

// True when the pod's phase is "Failed" or its "primary" container terminated with a reason
// containing "error" in any case.
bool IsFailed(const nlohmann::json& pod);

// One run: the span "k8s-gc: clean" carries the run's errors, joined. Every call is made once,
// without retry; no error stops the run. Times come from clock's wall time.
void CleanUpDanglingObjects(const Context& ctx, const GCConfig& config, k8s::API& api,
                            Clock& clock);

}  // namespace quillbay::driver::kubernetes
