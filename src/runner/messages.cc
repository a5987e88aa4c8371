/*
 * Builds the runner API's JSON bodies and decodes its answers. Encoders fill an ordered JSON
 * object in wire order, using StepJson for the shared step object. Each body then passes through
 * Dump, which replaces invalid UTF-8 and applies HTMLSafeJSON. Decoders share Decode, which parses
 * the text, requires an object and turns library exceptions into Errors. Per-message lambdas read
 * each optional member through Member. The file also validates release query fields and splits
 * task ids.
 */
#include "runner/messages.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/json_escape.h"

namespace quillbay::runner {

using OrderedJson = nlohmann::ordered_json;

std::string Platform::String() const {
  return agent_type + " (os: " + os + "; arch: " + arch + "; version: " + version +
         "; virtualization: " + virtualization + ")";
}

Platform Populate(std::string agent_type) {
  // Positional by field order: os "linux", version "none", arch "amd64", virtualization "none".
  return Platform{std::move(agent_type), "linux", "none", "amd64", "none"};
}

std::string ClientInfo::UserAgent() const {
  return "Quillbay-" + platform.agent_type + "/" + agent_info.version + " (" + platform.os + "; " +
         platform.arch + "; " + platform.version + "; " + platform.virtualization + ")";
}

// Empty fields are included, keyed by query name rather than field name.
std::map<std::string, std::string> Requirements::QueryParams() const {
  return {{"version", version}, {"os", platform}, {"arch", arch}};
}

namespace {

bool IsDigits(std::string_view s) {
  // Empty input is rejected, so "1..2-ab" fails at its empty middle part.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsLowerHex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

// ^\d+\.\d+\.\d+-(canary-|dev-|server-\d\.\d+-)?[0-9a-f]+$
bool ValidVersion(std::string_view v) {
  // The version is split at the first dash. "1.2.3-server-4.12-0f" gives numbers "1.2.3" and rest
  // "server-4.12-0f". The three numeric parts are peeled off at dots: "1", then "2", then the
  // whole remainder "3". A fourth part such as "3.4" fails IsDigits.
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view numbers = v.substr(0, dash);
  std::string_view rest = v.substr(dash + 1);
  for (int i = 0; i < 3; ++i) {
    size_t dot = numbers.find('.');
    std::string_view part = i < 2 ? numbers.substr(0, dot) : numbers;
    if (!IsDigits(part) || (i < 2 && dot == std::string_view::npos)) return false;
    if (i < 2) numbers.remove_prefix(dot + 1);
  }
  // A matching "canary-" or "dev-" prefix decides the result; it never falls through to the
  // plain-hex check.
  for (std::string_view prefix : {"canary-", "dev-"}) {
    if (rest.substr(0, prefix.size()) == prefix) return IsLowerHex(rest.substr(prefix.size()));
  }
  // Exactly one digit, then a dot, digits, a dash and hex. In "server-44.1-0f" the second
  // character is not a dot, so the check falls through. IsLowerHex("server-…") then rejects it,
  // because 's' is not hex.
  if (rest.substr(0, 7) == "server-") {
    std::string_view s = rest.substr(7);  // \d\.\d+-hex
    if (s.size() >= 2 && s[0] >= '0' && s[0] <= '9' && s[1] == '.') {
      size_t dash2 = s.find('-', 2);
      if (dash2 != std::string_view::npos && IsDigits(s.substr(2, dash2 - 2)) &&
          IsLowerHex(s.substr(dash2 + 1))) {
        return true;
      }
    }
  }
  // Plain form: lowercase hex only, such as "abc123".
  return IsLowerHex(rest);
}

}  // namespace

Error Requirements::Validate() const {
  // An empty version is allowed and means the current release. The version check runs before the
  // required-field checks, so its error is reported first.
  if (!version.empty() && !ValidVersion(version)) return Error::New("version is invalid");
  if (platform.empty()) return Error::New("platform is required");
  if (arch.empty()) return Error::New("arch is required");
  return Error();
}

std::pair<std::string, int64_t> TaskConfig::TaskRef() const {
  // For "a-12-b", first is "a" and the second part is cut at the next dash to "12", giving {"a",
  // 12}. Without a dash, the whole id is first and the index is 0.
  size_t dash = task_id.find('-');
  std::string first = task_id.substr(0, dash);
  if (dash == std::string::npos) return {first, 0};
  std::string_view second = std::string_view(task_id).substr(dash + 1);
  second = second.substr(0, second.find('-'));
  // At most 18 digits always fits in int64, so stoll cannot overflow. Digits only means the result
  // is never negative.
  if (!IsDigits(second) || second.size() > 18) return {first, 0};
  return {first, std::stoll(std::string(second))};
}

std::string Base64(std::string_view bytes) { return Base64Encode(bytes); }

namespace {

std::string Dump(const OrderedJson& j) {
  // Invalid UTF-8 in outside text is replaced rather than failing the whole event.
  return HTMLSafeJSON(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

OrderedJson StepJson(const Step& s) {
  OrderedJson j;
  j["allocation"] = s.allocation;
  j["step_id"] = s.step_id;
  j["timestamp"] = s.timestamp;
  j["sequence_number"] = s.sequence_number;
  return j;
}

}  // namespace

std::string EncodeClaimRequest(const Info& info) {
  OrderedJson j;
  j["name"] = info.name;
  j["hostname"] = info.hostname;
  // Always sent as an empty string.
  j["ip"] = "";
  j["version"] = info.version;
  return Dump(j);
}

std::string EncodeUnclaim(std::string_view task_id, const secret::String& task_token) {
  OrderedJson j;
  j["task_id"] = task_id;
  j["task_token"] = task_token.Value();  // the server needs the token itself
  return Dump(j);
}

std::string EncodeFailure(std::string_view allocation, Time failed_at, std::string_view message) {
  std::string cleaned;
  cleaned.reserve(message.size());
  // Filters single bytes; the bytes of multibyte UTF-8 are all 0x80 or above and pass through
  // unchanged.
  for (char c : message) {
    if (c != '<' && c != '>' && c != '&' && c != '\'' && c != '"') cleaned += c;
  }
  OrderedJson j;
  j["allocation"] = allocation;
  // Milliseconds since the Unix epoch.
  j["timestamp"] = UnixMillis(failed_at);
  j["message"] = Base64(cleaned);
  return Dump(j);
}

std::string EncodeStepStart(const StepStart& e) {
  OrderedJson j;
  j["step"] = StepJson(e.step);
  OrderedJson a;
  a["type"] = e.attributes.type;
  a["name"] = e.attributes.name;
  a["parallel"] = e.attributes.parallel;
  a["phase"] = e.attributes.phase;
  a["command"] = e.attributes.command;
  a["background"] = e.attributes.background;
  a["insignificant"] = e.attributes.insignificant;
  j["attributes"] = a;
  return Dump(j);
}

std::string EncodeStepOutput(const StepOutput& e) {
  OrderedJson j;
  j["step"] = StepJson(e.step);
  j["out"] = Base64(e.message);
  return Dump(j);
}

std::string EncodeStepEnd(const StepEnd& e) {
  OrderedJson j;
  j["step"] = StepJson(e.step);
  OrderedJson a;
  a["result"] = e.attributes.result;
  a["exit_code"] = e.attributes.exit_code;
  j["attributes"] = a;
  return Dump(j);
}

namespace {

// Reads an optional member; absent or null leaves the target as it is.
template <typename T>
void Member(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  // get<T> throws on a wrong type; Decode catches that and turns it into an Error.
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

template <typename T, typename Fn>
Result<T> Decode(std::string_view text, Fn&& fill) {
  try {
    nlohmann::json j = nlohmann::json::parse(text);
    // Valid JSON that is not an object, such as "5", is refused.
    if (!j.is_object()) return Error::New("expected a JSON object");
    // Default-constructed, so members that are absent keep their defaults.
    T out;
    fill(j, out);
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace

Result<TaskClaim> DecodeTaskClaim(std::string_view json) {
  return Decode<TaskClaim>(json, [](const nlohmann::json& j, TaskClaim& c) {
    Member(j, "agent_version", c.agent_version);
    std::string token;
    Member(j, "task_token", token);
    // An absent token yields an empty secret.
    c.task_token = secret::String(std::move(token));
    Member(j, "resource_class", c.resource_class);
    Member(j, "allocation", c.allocation);
  });
}

Result<Release> DecodeRelease(std::string_view json) {
  return Decode<Release>(json, [](const nlohmann::json& j, Release& r) {
    Member(j, "url", r.url);
    Member(j, "checksum", r.checksum);
    Member(j, "version", r.version);
  });
}

Result<TaskConfig> DecodeTaskConfig(std::string_view json) {
  return Decode<TaskConfig>(json, [](const nlohmann::json& j, TaskConfig& c) {
    Member(j, "task_id", c.task_id);
    // A "task" that is not an object is ignored, but a wrong-typed "ssh_public_keys" inside it
    // throws.
    if (auto task = j.find("task"); task != j.end() && task->is_object()) {
      if (auto keys = task->find("ssh_public_keys"); keys != task->end() && !keys->is_null()) {
        for (const auto& k : keys->get<std::vector<nlohmann::json>>()) {
          SSHPublicKey key;
          Member(k, "user_id", key.user_id);
          Member(k, "public_key", key.public_key);
          c.ssh_public_keys.push_back(std::move(key));
        }
      }
    }
    if (auto job = j.find("job"); job != j.end() && job->is_object()) {
      // Any JSON value is stored as compact text; {"steps":[1,2]} comes back as written.
      if (auto config = job->find("config"); config != job->end()) c.job_config = config->dump();
    }
    if (auto env = j.find("environment"); env != j.end() && env->is_object()) {
      std::map<std::string, std::string> secrets;
      Member(*env, "secret", secrets);
      // Each secret value is moved into a secret::String.
      for (auto& [k, v] : secrets) c.secret_env.emplace(k, secret::String(std::move(v)));
      Member(*env, "built_in", c.built_in_env);
    }
  });
}

}  // namespace quillbay::runner
