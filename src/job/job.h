// The job description handed out by the runner API with each task: its working directory and
// containers (the first one is the primary container), with registry credentials.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/secret.h"

namespace quillbay::job {

// Registry credentials. Every member is left out of the JSON form when empty.
struct AuthConfig {
  std::string username;
  secret::String password;
  secret::String auth;
  std::string email;
  std::string server_address;  // "serveraddress"
};

// Credentials for a private Amazon ECR registry.
struct AWSAuth {
  std::string access_key_id;         // "aws_access_key_id"
  secret::String secret_access_key;  // "aws_secret_access_key"
  secret::String session_token;      // "aws_session_token"
};

struct ContainerConfig {
  std::string name;
  std::string image;
  std::string user;
  bool tty = false;
  std::string working_dir;  // left out of the JSON form when empty
  std::vector<std::string> command;
  std::vector<std::string> entrypoint;
  std::map<std::string, std::string> environment;
  std::optional<AuthConfig> auth;
  std::optional<AWSAuth> aws_auth;
};

struct Description {
  std::string working_directory;
  std::vector<ContainerConfig> containers;  // "docker"

  // The user of the primary container, or "".
  std::string PrimaryContainerUser() const;
};

// Decodes the raw JSON job description; unknown members are ignored, absent ones stay empty.
// Errors are "job unmarshal: <json error>".
Result<Description> UnMarshal(std::string_view json);
// The JSON form (credentials redacted, as every printable form of a secret is).
std::string Marshal(const Description& description);

}  // namespace quillbay::job
