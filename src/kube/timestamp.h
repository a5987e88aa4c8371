// Kubernetes timestamps ("2006-01-02T15:04:05Z", fractions and offsets allowed).
#pragma once

#include <optional>
#include <string_view>

#include "common/duration.h"

namespace quillbay::k8s {

// The time an RFC 3339 text names, or nothing when it is not one.
std::optional<Time> ParseTimestamp(std::string_view text);

}  // namespace quillbay::k8s
