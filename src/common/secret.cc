#include "common/secret.h"

#include <nlohmann/json.hpp>
#include <ostream>

namespace quillbay::secret {

std::ostream& operator<<(std::ostream& os, const String&) { return os << kRedacted; }

void to_json(nlohmann::json& j, const String&) { j = kRedacted; }

void from_json(const nlohmann::json& j, String& s) { s = String(j.get<std::string>()); }

}  // namespace quillbay::secret
