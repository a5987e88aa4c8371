// The texts of `kubectl describe pod`: the pod's description (DescribePod, in describer.h) and
// the events table, rendered from the objects as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/duration.h"

namespace quillbay::driver::kubernetes {

// An age as kubectl shows it: "45s", "3m20s", "2h5m", "4d", ...
std::string HumanDuration(Duration d);

// The "Events:" section for these Event objects (sorted by their last timestamp, ages taken at
// now), "Events:  <none>" when there are none. Lines end in "\n".
std::string DescribeEvents(const std::vector<nlohmann::json>& events, Time now);

}  // namespace quillbay::driver::kubernetes
