#include "driver/kubernetes/task.h"

namespace quillbay::driver::kubernetes {
namespace {

// Until the pod runner lands, a task is claimed and failed with a clear reason; nothing is
// created in the cluster, so there is nothing to clean up.
class PodTask final : public Task {
 public:
  explicit PodTask(TaskRecord record) : record_(std::move(record)) {}
  Error Start(const Context&, TaskLifecycleLogger, TaskAgents) override {
    return Error::New("running tasks in Kubernetes pods is not built yet");
  }
  Error Run(const Context&, const std::string&, Duration) override {
    return Error::New("running tasks in Kubernetes pods is not built yet");
  }
  Error Cleanup(const Context&) override { return Error(); }

 private:
  TaskRecord record_;
};

}  // namespace

std::unique_ptr<Task> NewTask(TaskRecord record) {
  return std::make_unique<PodTask>(std::move(record));
}

}  // namespace quillbay::driver::kubernetes
