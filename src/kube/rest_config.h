// Where a Kubernetes API server is and how to prove who we are to it: loaded from a kubeconfig
// file (local development) or from the pod's own service account (in the cluster).
//
// A RestConfig is plain data plus a CredentialSource, which the REST client, the watches and the
// exec streams ask before every request: tokens from files and exec plugins change while the
// runner runs (projected service-account tokens rotate; cloud plugins hand out tokens that
// expire), so nothing keeps the first one for good.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"
#include "common/secret.h"

namespace quillbay::k8s {

// What one request presents to the API server. Any part may be empty.
struct Credentials {
  secret::String bearer_token;  // sent as "Authorization: Bearer <token>"
  std::string client_cert_pem;  // client certificate chain (PEM), with client_key_pem
  secret::String client_key_pem;

  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// Gives the credentials of the next request. Implementations are thread-safe.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  // The credentials to present now. Error: they cannot be had (a token file that cannot be read,
  // an exec plugin that failed or printed no credential); the error names the file or command.
  virtual Result<Credentials> Get(const Context& ctx) = 0;
  // The server answered 401 to the credentials last given: drop whatever is cached, so that the
  // next Get reads the token file again or runs the plugin again.
  virtual void Invalidate() {}
};

// Always the same credentials (a kubeconfig's inline token or client certificate).
std::shared_ptr<CredentialSource> StaticCredentials(Credentials c);

struct RestConfig {
  std::string host;    // "https://host:port" (or http), without a trailing slash
  std::string ca_pem;  // PEM roots trusted for this server; empty: the installed roots
  bool insecure_skip_tls_verify = false;          // only when the kubeconfig says so
  std::string tls_server_name;                    // overrides the name checked in the certificate
  std::shared_ptr<CredentialSource> credentials;  // never null (may give empty credentials)
};

// How to run an exec credential plugin: argv[0] is the command (looked up in PATH when it has no
// "/"), env is added to the runner's environment, stdin is not connected. Gives the command's
// standard output, or an error naming the command and its exit status with the start of its
// standard error. Replaceable in tests.
using ExecRunner =
    std::function<Result<std::string>(const Context& ctx, const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& env)>;

// The real runner of plugins: posix_spawn, no shell, output limited to 1 MiB, ended with the
// context.
ExecRunner RealExecRunner();

// The kind of a runner's error when the command cannot be found (matched with Is): the loader
// adds the plugin's installHint to such errors.
const Error& ExecNotFound();

// Reads a whole file: its text, or an error worded as Go's os package words it.
using FileReader = std::function<Result<std::string>(const std::string& path)>;

struct KubeconfigOptions {
  Clock* clock = nullptr;  // expiry of plugin credentials, token-file re-reads; null: real
  ExecRunner exec;         // empty: RealExecRunner()
  // Reads the kubeconfig and the files it names (certificates, keys, token files); empty: the
  // file system. Lets the fuzz target parse from bytes without touching files.
  FileReader read_file;
};

// Loads the kubeconfig at path (no "~" expansion here): its current context, that context's
// cluster and user. Relative file names in it resolve against the file's directory. Users may
// have token, tokenFile, client-certificate(-data)/client-key(-data), or an exec plugin of
// client.authentication.k8s.io/v1 or v1beta1. Errors: the file cannot be read or parsed, there
// is no current context, or the context, cluster or user it names is missing, a file it names
// cannot be read.
Result<RestConfig> LoadKubeconfig(const std::string& path, const KubeconfigOptions& options = {});

struct InClusterOptions {
  // Environment lookup (KUBERNETES_SERVICE_HOST, KUBERNETES_SERVICE_PORT); empty: getenv.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  // Directory of the service-account mount (token, ca.crt); empty: the environment variable
  // QUILLBAY_KUBE_IN_CLUSTER_DIR when set, else "/var/run/secrets/kubernetes.io/serviceaccount".
  std::string dir;
  Clock* clock = nullptr;  // token re-reads; null: real
};

// The pod's own configuration: the API server at https://$KUBERNETES_SERVICE_HOST:
// $KUBERNETES_SERVICE_PORT (IPv6 hosts bracketed), the token file re-read at least every minute
// and after Invalidate, ca.crt as the roots when it can be read. Errors: either variable unset or
// empty ("unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT must be defined"), the token file unreadable.
Result<RestConfig> InClusterConfig(const InClusterOptions& options = {});

}  // namespace quillbay::k8s
