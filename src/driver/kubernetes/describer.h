// Shows the user what the cluster does with a task pod: while the pod is created and started,
// every batch of new Kubernetes events of the pod becomes a fresh snapshot in the task's
// lifecycle step (the pod's description, then all its events so far).
//
//   TaskDescriber d(api, k8s::IsRetriable, clock);
//   d.Describe(ctx, "ci", "task-pod", logger);  // returns at once
//   ...
//   d.Stop();  // writes the last pending snapshot, then returns
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/chan.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"
#include "driver/driver.h"
#include "kube/client.h"

namespace quillbay::driver::kubernetes {

// Events are gathered for this long before they are turned into one snapshot.
inline constexpr Duration kDescribeInterval = std::chrono::seconds(5);

// The text `kubectl describe pod` prints for pod, without its events section. Times are shown
// in UTC (kubectl uses its local zone).
std::string DescribePod(const nlohmann::json& pod);

// One per task. Describe and Stop are called from the task's worker thread; the snapshots are
// written from a thread of the describer's own.
class TaskDescriber {
 public:
  TaskDescriber(std::shared_ptr<k8s::API> client, std::function<bool(const Error&)> retriable,
                Clock& clock);
  TaskDescriber(const TaskDescriber&) = delete;
  TaskDescriber& operator=(const TaskDescriber&) = delete;
  ~TaskDescriber();  // stops a loop that still runs

  // Opens the event watch of the pod and starts following it; reports nothing (a watch that
  // cannot be opened is written to the step). ctx must stay live until Stop.
  void Describe(const Context& ctx, const std::string& ns, const std::string& pod,
                TaskLifecycleLogger logger);
  // Writes a snapshot of pending events and ends the loop; returns when that is done. Does
  // nothing when Describe was not called or could not open the watch.
  void Stop();

 private:
  // A stop request: the loop answers on it once its last snapshot is written.
  using Reply = std::shared_ptr<Chan<bool>>;

  Result<std::unique_ptr<k8s::Watch>> CreatePodWatch();
  void Loop();
  // One pass of the loop; false once it has ended.
  bool Step(std::vector<nlohmann::json>& events, bool& pending, Chan<bool>& tick,
            std::unique_ptr<Timer>& timer);
  // Opens a watch in place of the one that ended; on failure logs it and leaves none.
  void ReopenWatch();
  void WriteUpdate(const std::vector<nlohmann::json>& events);
  void Write(const std::string& text);

  std::shared_ptr<k8s::API> client_;
  std::function<bool(const Error&)> retriable_;
  Clock* clock_;

  // Set by Describe before the loop starts; read-only after.
  Context ctx_ = Context::Background();
  std::string ns_;
  std::string pod_;
  TaskLifecycleLogger logger_;

  // Touched only by the loop while it runs, else only by the caller of Describe and Stop.
  std::unique_ptr<k8s::Watch> watch_;
  int update_count_ = 0;
  Chan<k8s::WatchEvent> no_watch_;  // read while the watch could not be re-opened; stays empty

  // Present while the loop runs (made by Describe, dropped by Stop); only the worker's thread
  // touches the pointer, the channel itself is shared with the loop.
  std::unique_ptr<Chan<Reply>> stopped_;
  std::thread loop_;
};

}  // namespace quillbay::driver::kubernetes
