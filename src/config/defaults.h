// Product settings shared by both runner modes.
#pragma once

namespace quillbay::config {

// The hosted runner API's base address.
inline constexpr const char* kDefaultRunnerAPIURL = "https://runner.quillbay.io";

}  // namespace quillbay::config
