/*
 * Converts the runner's JSON job description to a Description and back with nlohmann::json.
 * UnMarshal parses the text, requires an object at the top and a list under "docker", and decodes
 * each container with DecodeContainer. Member skips absent and null members, and a member of the
 * wrong type throws, which UnMarshal turns into a "job unmarshal: " error. Marshal writes members
 * in a fixed order and passes secrets through ToString. It leaves out empty credential members and
 * an empty working_dir.
 */
#include "job/job.h"

#include <nlohmann/json.hpp>

namespace quillbay::job {

// With no containers this returns "" rather than failing.
std::string Description::PrimaryContainerUser() const {
  return containers.empty() ? std::string() : containers.front().user;
}

namespace {

using nlohmann::json;

// Reads an optional member; absent or null leaves the target empty.
template <typename T>
void Member(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  // get_to throws a json::type_error on a mismatched type, for example "tty": "yes". UnMarshal's
  // catch reports it.
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

void SecretMember(const json& j, const char* key, secret::String& out) {
  // A secret is decoded as plain text, then wrapped. When absent or null it becomes a secret
  // holding "".
  std::string text;
  Member(j, key, text);
  out = secret::String(std::move(text));
}

ContainerConfig DecodeContainer(const json& j) {
  ContainerConfig c;
  Member(j, "name", c.name);
  Member(j, "image", c.image);
  Member(j, "user", c.user);
  Member(j, "tty", c.tty);
  Member(j, "working_dir", c.working_dir);
  Member(j, "command", c.command);
  Member(j, "entrypoint", c.entrypoint);
  Member(j, "environment", c.environment);
  // An "auth" that is not an object, such as a string, is ignored rather than refused. The same
  // holds for "aws_auth".
  if (auto it = j.find("auth"); it != j.end() && it->is_object()) {
    AuthConfig a;
    Member(*it, "username", a.username);
    SecretMember(*it, "password", a.password);
    SecretMember(*it, "auth", a.auth);
    Member(*it, "email", a.email);
    Member(*it, "serveraddress", a.server_address);
    c.auth = std::move(a);
  }
  if (auto it = j.find("aws_auth"); it != j.end() && it->is_object()) {
    AWSAuth a;
    Member(*it, "aws_access_key_id", a.access_key_id);
    SecretMember(*it, "aws_secret_access_key", a.secret_access_key);
    SecretMember(*it, "aws_session_token", a.session_token);
    c.aws_auth = std::move(a);
  }
  return c;
}

}  // namespace

Result<Description> UnMarshal(std::string_view text) {
  try {
    // Malformed text such as "{" throws json::parse_error, which reaches the catch below.
    json j = json::parse(text);
    // For "[]" the message reads "cannot unmarshal array into a job description".
    if (!j.is_object()) {
      return Error::New("job unmarshal: cannot unmarshal " + std::string(j.type_name()) +
                        " into a job description");
    }
    Description d;
    Member(j, "working_directory", d.working_directory);
    // A null "docker" is treated like an absent one: no containers.
    if (auto it = j.find("docker"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return Error::New("job unmarshal: \"docker\" must be a list");
      for (const auto& c : *it) {
        if (!c.is_object()) return Error::New("job unmarshal: a container must be an object");
        d.containers.push_back(DecodeContainer(c));
      }
    }
    return d;
  } catch (const json::exception& e) {
    return Error::New(std::string("job unmarshal: ") + e.what());
  }
}

std::string Marshal(const Description& d) {
  nlohmann::ordered_json out;
  // working_directory and the docker list are always written, even when empty.
  out["working_directory"] = d.working_directory;
  out["docker"] = nlohmann::ordered_json::array();
  for (const auto& c : d.containers) {
    nlohmann::ordered_json cj;
    cj["name"] = c.name;
    cj["image"] = c.image;
    cj["user"] = c.user;
    cj["tty"] = c.tty;
    if (!c.working_dir.empty()) cj["working_dir"] = c.working_dir;
    cj["command"] = c.command;
    cj["entrypoint"] = c.entrypoint;
    cj["environment"] = c.environment;
    if (c.auth) {
      // Starts from an empty object, so an auth with every member empty still appears as
      // "auth":{}.
      nlohmann::ordered_json a = nlohmann::ordered_json::object();
      if (!c.auth->username.empty()) a["username"] = c.auth->username;
      if (!c.auth->password.empty()) a["password"] = c.auth->password.ToString();
      if (!c.auth->auth.empty()) a["auth"] = c.auth->auth.ToString();
      if (!c.auth->email.empty()) a["email"] = c.auth->email;
      if (!c.auth->server_address.empty()) a["serveraddress"] = c.auth->server_address;
      cj["auth"] = a;
    }
    if (c.aws_auth) {
      // Unlike auth, all three AWS members are written even when empty.
      nlohmann::ordered_json a;
      a["aws_access_key_id"] = c.aws_auth->access_key_id;
      a["aws_secret_access_key"] = c.aws_auth->secret_access_key.ToString();
      a["aws_session_token"] = c.aws_auth->session_token.ToString();
      cj["aws_auth"] = a;
    }
    out["docker"].push_back(cj);
  }
  // With the replace handler, invalid UTF-8 in a value is replaced instead of making dump throw.
  // An indent of -1 gives compact output.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quillbay::job
