// Waiting for a new task pod to come up: watch it until it runs, or until it clearly will not
// (a container waits for a reason no wait cures, the pod ends, the start-up limit passes, or the
// task's context ends). Watches that end on the way are opened again.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"
#include "kube/client.h"

namespace quillbay::driver::kubernetes {

// From the moment the first watch is open; re-opening a watch does not restart it.
inline constexpr Duration kStartupTimeout = std::chrono::seconds(585);

// text, then ": reason: <reason>" and ": message: <message>", each left out when empty.
Error StartupError(std::string_view text, std::string_view reason, std::string_view message);

// Watches the pod (field selector "metadata.name=<pod>") opened under StandardAPIRetry with
// retriable as its test. Error: "unable to watch Pod start up: <cause>".
Result<std::unique_ptr<k8s::Watch>> CreateWatch(const Context& ctx, k8s::API& api,
                                                const std::function<bool(const Error&)>& retriable,
                                                const std::string& ns, const std::string& pod,
                                                Clock& clock);

// The pod as last seen in phase "Running". Errors: CreateWatch's; "shutdown signal received"
// when ctx ends; StartupError texts for an unrecoverable waiting reason ("Pod pending with
// unrecoverable error"), the limit ("Pod took too long to start: check events in the Task
// lifecycle step for more information", with the last waiting reason and message), phase
// Succeeded ("Pod exited prematurely: ensure the primary container entrypoint runs
// indefinitely") and Failed ("Pod failed: containers exited with nonzero status or were
// terminated by the system"), with the pod's reason and message.
Result<nlohmann::json> WaitForStartup(const Context& ctx, k8s::API& api,
                                      const std::function<bool(const Error&)>& retriable,
                                      const std::string& ns, const std::string& pod, Clock& clock);

}  // namespace quillbay::driver::kubernetes
