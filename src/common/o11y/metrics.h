// Metrics computed from events as they are sent.
#pragma once

#include <memory>
#include <vector>

#include "common/o11y/fields.h"
#include "common/o11y/o11y.h"

namespace quillbay::o11y {

// A metrics client whose operations do nothing and never fail: a provider's default when it is
// given none.
std::shared_ptr<ClosableMetricsProvider> NewDiscardingMetrics();

// Sends the metrics of one event to client, in this order:
//  - without a "failure" field, the first field whose name ends in "_error" (in key order) sets
//    "failure" to the name without the suffix and counts "failure" tagged "class:<that>";
//  - an "error" field counts "error", a "warning" field counts "warning" (tagged "type:o11y");
//  - each definition of `metrics` in order: tags from its tag fields (each looked up as is,
//    then under "app."), the value from its field (looked up the same way; a missing one skips
//    the metric). A count takes an integer, a gauge a number, a timer a number of milliseconds
//    or a duration (whole milliseconds, truncated); any other kind stops the process with
//    "<field> can not be coerced to int|float|milliseconds".
void ExtractMetrics(Fields& fields, const std::vector<Metric>& metrics, MetricsProvider& client);

}  // namespace quillbay::o11y
