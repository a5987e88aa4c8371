#include "driver/kubernetes/describer.h"

namespace quillbay::driver::kubernetes {

std::string DescribePod(const nlohmann::json&) { return ""; }

TaskDescriber::TaskDescriber(std::shared_ptr<k8s::API> client,
                             std::function<bool(const Error&)> retriable, Clock& clock)
    : client_(std::move(client)), retriable_(std::move(retriable)), clock_(&clock) {}

TaskDescriber::~TaskDescriber() { Stop(); }

void TaskDescriber::Describe(const Context&, const std::string&, const std::string&,
                             TaskLifecycleLogger) {}

void TaskDescriber::Stop() {}

}  // namespace quillbay::driver::kubernetes
