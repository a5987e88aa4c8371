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
#include <vector>

#include "common/chan.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"
#include "common/mutex.h"
#include "common/wakeup.h"
#include "common/workpool.h"
#include "driver/driver.h"
#include "kube/client.h"

namespace quillbay::driver::kubernetes {

// Events are gathered for this long before they are turned into one snapshot.
inline constexpr Duration kDescribeInterval = std::chrono::seconds(5);

// The text `kubectl describe pod` prints for pod, without its events section. Times are shown
// in UTC (kubectl uses its local zone).
std::string DescribePod(const nlohmann::json& pod);

// One per task. Describe and Stop are called from the task's worker thread. It has no thread
// of its own: events arrive from the watch's thread, a timer ends each window, and the
// snapshots and watch re-openings run on a thread of the pool given.
class TaskDescriber {
 public:
  TaskDescriber(std::shared_ptr<k8s::API> client, std::function<bool(const Error&)> retriable,
                Clock& clock, WorkPool& pool);
  TaskDescriber(const TaskDescriber&) = delete;
  TaskDescriber& operator=(const TaskDescriber&) = delete;
  ~TaskDescriber();  // stops it if it still follows the pod

  // Opens the event watch of the pod and starts following it; reports nothing (a watch that
  // cannot be opened is written to the step). ctx must stay live until Stop.
  void Describe(const Context& ctx, const std::string& ns, const std::string& pod,
                TaskLifecycleLogger logger) EXCLUDES(mu_);
  // Writes a snapshot of pending events and stops following; returns when that is done. Does
  // nothing more when Describe was not called, could not open the watch or its context ended.
  void Stop() EXCLUDES(mu_);

 private:
  Result<std::unique_ptr<k8s::Watch>> CreatePodWatch();
  void OnEvent(k8s::WatchEvent&& e) EXCLUDES(mu_);
  void OnWatchEnd() EXCLUDES(mu_);
  void OnTick() EXCLUDES(mu_);
  void OnContextEnd() EXCLUDES(mu_);
  void ArmTimerLocked() REQUIRES(mu_);
  // A snapshot of what is pending (at a window's end) and a watch in place of one that ended.
  void Job(bool window_end) EXCLUDES(mu_);
  void ReopenWatch() EXCLUDES(mu_);
  // An event as kept until the task ends: its uid, and its fields for the table as JSON text,
  // a fraction of the parsed form's size.
  struct SeenEvent {
    std::string uid;
    std::string fields;
  };
  void WriteUpdate(const std::vector<SeenEvent>& events);
  void Write(const std::string& text);

  std::shared_ptr<k8s::API> client_;
  std::function<bool(const Error&)> retriable_;
  Clock* clock_;
  WorkPool* pool_;

  // Set by Describe before anything runs; read-only after.
  Context ctx_ = Context::Background();
  std::string ns_;
  std::string pod_;
  TaskLifecycleLogger logger_;

  Mutex mu_;
  CondVar idle_;                                   // busy_ went false
  std::vector<SeenEvent> events_ GUARDED_BY(mu_);  // every event seen, in arrival order
  bool pending_ GUARDED_BY(mu_) = false;           // an event arrived since the last snapshot
  bool following_ GUARDED_BY(mu_) = false;         // from Describe until Stop or the context's end
  bool busy_ GUARDED_BY(mu_) = false;              // a job is queued or running
  bool reopen_ GUARDED_BY(mu_) = false;            // no watch: the last one ended or could not open
  std::unique_ptr<Timer> timer_ GUARDED_BY(mu_);   // the end of the current window
  std::unique_ptr<k8s::Watch> watch_ GUARDED_BY(mu_);
  std::unique_ptr<quillbay::OnContextEnd> ctx_end_;  // set by Describe, disarmed by Stop
  int update_count_ = 0;  // the snapshots' numbers; touched by one job at a time, then Stop
};

}  // namespace quillbay::driver::kubernetes
