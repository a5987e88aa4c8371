// Pieces shared by the kubeconfig and in-cluster loaders: file reads worded as client-go words
// them, and the credential sources that change while the runner runs.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "kube/rest_config.h"

namespace quillbay::k8s::internal {

// How often a token file is read again at most: projected service-account tokens rotate well
// before they expire, and a minute is what client-go allows.
inline constexpr Duration kTokenFileRefresh = std::chrono::minutes(1);

// The whole file. Errors as Go's os package words them: "open <path>: no such file or
// directory", "read <path>: is a directory".
Result<std::string> ReadFileText(const std::string& path);

// The token in path (surrounding white space removed), read now and again when a minute has
// passed on clock's monotonic reading or after Invalidate. A failed periodic re-read keeps the
// previous token, as client-go does; after Invalidate a failure is the caller's error. Other
// parts of base (client certificates) are given unchanged. Errors: the first read fails, or the
// file holds only white space. The file is read with read (empty: ReadFileText).
Result<std::shared_ptr<CredentialSource>> FileTokenCredentials(std::string path, Clock& clock,
                                                               Credentials base,
                                                               FileReader read = {});

struct ExecPlugin {
  std::string api_version;  // client.authentication.k8s.io/v1 or v1beta1
  std::string command;      // resolved against the kubeconfig's directory when relative with "/"
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the runner's environment
  std::string install_hint;                              // shown when the command is not found
  std::string exec_info;  // the ExecCredential input, given as KUBERNETES_EXEC_INFO
};

// Runs the plugin on the first Get, after Invalidate, and when the credential's
// expirationTimestamp has passed on clock's wall time; a credential without one is kept until
// Invalidate. The plugin's token or client certificate replaces that part of base. One run at a
// time: a Get that finds one in progress waits for its result or for its own context's end.
std::shared_ptr<CredentialSource> ExecCredentials(ExecPlugin plugin, ExecRunner runner,
                                                  Clock& clock, Credentials base);

// An RFC 3339 time ("2026-01-02T15:04:05Z", "...05.123+02:00"); nullopt when malformed.
std::optional<Time> ParseRfc3339(std::string_view text);

}  // namespace quillbay::k8s::internal
