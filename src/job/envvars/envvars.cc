/*
 * Resolves each container's image and registry credentials from the task's environment. Expand
 * visits the containers in order and expands every text with ExpandOrEmpty. Once expanded, AWS
 * keys go to the authenticator in exchange for ECR credentials. Plain credentials are rebuilt
 * field by field and given a registry by RegistryFor.
 */
#include "job/envvars/envvars.h"

namespace quillbay::job::envvars {
namespace {

// Expands the secret's text and wraps the result again, so an unexpandable secret becomes an empty
// secret.
secret::String ExpandSecret(const secret::String& s, const Lookup& lookup) {
  return secret::String(ExpandOrEmpty(s.Value(), lookup));
}

// The text up to the first single "/": "//" pairs pass, a backslash stops it.
std::string_view RegistryPrefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, 2) == "//") {
      i += 2;
    } else if (s[i] != '/' && s[i] != '\\') {
      ++i;
    } else {
      break;
    }
  }
  return s.substr(0, i);
}

}  // namespace

std::string RegistryFor(std::string_view image, std::string_view server_address) {
  if (!server_address.empty()) return std::string(server_address);
  const size_t slash = image.rfind('/');
  const std::string last(slash == std::string_view::npos ? image : image.substr(slash + 1));
  // Every occurrence of the repository's last piece goes, not only the final one.
  std::string rest(image);
  if (!last.empty()) {
    for (size_t at = rest.find(last); at != std::string::npos; at = rest.find(last, at)) {
      rest.erase(at, last.size());
    }
  }
  if (rest.empty()) return std::string(kDockerHubRegistry);
  const std::string_view prefix = RegistryPrefix(rest);
  // Only a segment containing "." or ":" is taken as a host. For "localhost:5000/team/app:1" the
  // remainder is "localhost:5000/team/" and the prefix is "localhost:5000". For "org/repo" the
  // prefix is "org", which falls through to Docker Hub.
  if (prefix.find_first_of(".:") != std::string_view::npos) return std::string(prefix);
  return std::string(kDockerHubRegistry);
}

Error Expand(const Context& ctx, ecr::Authenticator& authenticator,
             std::vector<ContainerConfig>& containers, const Environment& env) {
  const Lookup lookup = env.AsLookup();
  for (ContainerConfig& c : containers) {
    c.image = ExpandOrEmpty(c.image, lookup);
    if (c.aws_auth) {
      AWSAuth& aws = *c.aws_auth;
      aws.access_key_id = ExpandOrEmpty(aws.access_key_id, lookup);
      aws.secret_access_key = ExpandSecret(aws.secret_access_key, lookup);
      aws.session_token = ExpandSecret(aws.session_token, lookup);
      // The region comes from the already expanded image, so a variable in the image's host still
      // selects the region.
      const ecr::AWSAuthConfig key{aws.access_key_id, aws.secret_access_key, aws.session_token,
                                   ecr::RegionFromImageName(c.image)};
      Result<AuthConfig> auth = authenticator.Authenticate(ctx, key);
      if (!auth.ok()) return Wrap(auth.error(), "error authenticating with ecr");
      c.auth = std::move(auth).value();
    } else if (c.auth) {
      const AuthConfig& old = *c.auth;
      AuthConfig next;
      next.username = ExpandOrEmpty(old.username, lookup);
      next.password = ExpandSecret(old.password, lookup);
      next.auth = ExpandSecret(old.auth, lookup);
      next.email = ExpandOrEmpty(old.email, lookup);
      next.server_address = RegistryFor(c.image, ExpandOrEmpty(old.server_address, lookup));
      c.auth = std::move(next);
    }
  }
  return Error();
}

}  // namespace quillbay::job::envvars
