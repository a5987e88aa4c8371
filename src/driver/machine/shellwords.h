// Splits a command-prefix element into words the way a shell would, without ever running
// anything: quoting ('...', "...", backslash) and variable references ($NAME, ${NAME}) only.
// Command substitution ($(...) and backquotes) and other expansions are refused.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace quillbay::driver::machine {

using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

// The words of text after quote removal and variable expansion. An unquoted expansion is split
// at blanks; a quoted one stays one word. Unset variables expand to nothing.
Result<std::vector<std::string>> SplitWords(std::string_view text, const Lookup& lookup);

}  // namespace quillbay::driver::machine
