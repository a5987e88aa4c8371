// The runner API's wire messages: what the runner sends about itself, the records it receives,
// and their JSON forms. Bodies are JSON objects with members in a fixed order; bytes travel as
// standard Base64 with padding; times as milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/errors.h"
#include "common/secret.h"

namespace quillbay::runner {

// The host a driver runs tasks on.
struct Platform {
  std::string agent_type;
  std::string os;
  std::string version;
  std::string arch;
  std::string virtualization;
  // "<type> (os: <os>; arch: <arch>; version: <version>; virtualization: <virt>)"
  std::string String() const;
};

// The starting point of every driver's platform: linux/amd64, version and virtualization "none".
Platform Populate(std::string agent_type);

// The runner's identity.
struct Info {
  std::string name;      // from the settings
  std::string version;   // the runner's own version
  std::string hostname;  // "unknown" when it cannot be read
};

struct ClientInfo {
  Platform platform;
  Info agent_info;
  // "Quillbay-<type>/<version> (<os>; <arch>; <platform version>; <virtualization>)"
  std::string UserAgent() const;
};

struct TaskClaim {
  std::string agent_version;
  secret::String task_token;
  std::string resource_class;
  std::string allocation;
};

// Query of the release call.
struct Requirements {
  std::string version;   // "version"
  std::string platform;  // "os"
  std::string arch;      // "arch"
  // Every field, empty ones included, by query key.
  std::map<std::string, std::string> QueryParams() const;
  // "version is invalid", "platform is required", "arch is required".
  Error Validate() const;
};

struct Release {
  std::string url;
  std::string checksum;  // hexadecimal SHA-256 of the binary
  std::string version;
};

struct SSHPublicKey {
  std::string user_id;
  std::string public_key;
};

struct TaskConfig {
  std::string task_id;
  std::vector<SSHPublicKey> ssh_public_keys;
  std::string job_config;  // the job description as raw JSON text, decoded by the job module
  std::map<std::string, secret::String> secret_env;
  std::map<std::string, std::string> built_in_env;

  bool IsSSHEnabled() const { return !ssh_public_keys.empty(); }
  // "job-2" -> {"job", 2}; "job" -> {"job", 0}; "job-x-3" -> {"job", 0}.
  std::pair<std::string, int64_t> TaskRef() const;
};

struct Step {
  std::string allocation;
  int32_t step_id = 0;
  int64_t timestamp = 0;        // milliseconds since the Unix epoch
  int64_t sequence_number = 0;  // order of the step's output chunks
};

struct StepStart {
  Step step;
  struct Attributes {
    std::string type;
    std::string name;
    bool parallel = false;
    std::string phase;
    std::string command;
    bool background = false;
    bool insignificant = false;
  } attributes;
};

struct StepOutput {
  Step step;
  std::string message;  // one chunk of output (bytes)
};

struct StepEnd {
  Step step;
  struct Attributes {
    std::string result;
    std::string exit_code;
  } attributes;
};

// JSON bodies, members in wire order. Texts are valid UTF-8 or escaped as JSON allows.
std::string EncodeClaimRequest(const Info& info);
std::string EncodeUnclaim(std::string_view task_id, const secret::String& task_token);
// The message without the characters < > & ' and ", Base64-encoded.
std::string EncodeFailure(std::string_view allocation, Time failed_at, std::string_view message);
std::string EncodeStepStart(const StepStart& event);
std::string EncodeStepOutput(const StepOutput& event);
std::string EncodeStepEnd(const StepEnd& event);

// Answers. Unknown members are ignored; a member of the wrong type is an error.
Result<TaskClaim> DecodeTaskClaim(std::string_view json);
Result<Release> DecodeRelease(std::string_view json);
Result<TaskConfig> DecodeTaskConfig(std::string_view json);

// Standard Base64 with padding.
std::string Base64(std::string_view bytes);

}  // namespace quillbay::runner
