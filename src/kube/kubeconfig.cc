// The kubeconfig file: its current context names a cluster (where) and a user (who).
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "kube/credentials_internal.h"

namespace quillbay::k8s {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The only ExecCredential API versions ReadExec accepts. The one found is echoed into the JSON the
// plugin receives.
constexpr std::string_view kExecV1 = "client.authentication.k8s.io/v1";
constexpr std::string_view kExecV1Beta1 = "client.authentication.k8s.io/v1beta1";

// Prefixes a message as a configuration error, e.g. "invalid configuration: current-context is not
// set".
Error Invalid(std::string_view what) { return Errorf("invalid configuration: {}", what); }

// A string member of a map; empty when absent or null.
Result<std::string> Text(const YAML::Node& map, const char* key, std::string_view where) {
  // An explicit `key: null` counts as absent. A sequence or map fails, naming where and key. A
  // number such as 443 is kept as its text "443".
  const YAML::Node node = map[key];
  if (!node || node.IsNull()) return std::string();
  if (!node.IsScalar()) return Invalid(fmt::format("{}: {} must be a string", where, key));
  return node.Scalar();
}

// A boolean member: true only when the file says so.
Result<bool> Flag(const YAML::Node& map, const char* key, std::string_view where) {
  // Only these three spellings count for each value, and empty or absent means false. So `yes`
  // fails with …must be true or false, not "yes".
  Result<std::string> text = Text(map, key, where);
  if (!text) return text.error();
  if (*text == "true" || *text == "True" || *text == "TRUE") return true;
  if (text->empty() || *text == "false" || *text == "False" || *text == "FALSE") return false;
  return Invalid(fmt::format("{}: {} must be true or false, not \"{}\"", where, key, *text));
}

// The body (member `body`) of the entry called name in the list `list` of the file.
Result<YAML::Node> Named(const YAML::Node& root, const char* list, const char* body,
                         const std::string& name) {
  // Searches the list in order. Entries that are not maps are skipped, and for duplicate names the
  // first one wins.
  const YAML::Node entries = root[list];
  if (entries && entries.IsSequence()) {
    for (const YAML::Node& entry : entries) {
      if (!entry.IsMap()) continue;
      const YAML::Node entry_name = entry["name"];
      if (entry_name && entry_name.IsScalar() && entry_name.Scalar() == name) {
        const YAML::Node b = entry[body];
        if (b && !b.IsMap() && !b.IsNull()) {
          return Invalid(fmt::format("{} \"{}\": {} must be a map", body, name, body));
        }
        // An entry without its body gives an empty map, so the caller reads every member as
        // absent.
        return b ? b : YAML::Node(YAML::NodeType::Map);
      }
    }
  } else if (entries && !entries.IsNull()) {
    return Invalid(fmt::format("{} must be a list", list));
  }
  // Reached when the list is absent or null, or has no matching entry, e.g. context "dev" does not
  // exist.
  return Errorf("{} \"{}\" does not exist", body, name);
}

// Base64 as Go decodes []byte from JSON: line breaks are skipped.
Result<std::string> DecodeData(const std::string& text, std::string_view what) {
  std::string compact;
  for (char c : text) {
    // CR and LF are stripped before decoding. A failure is wrapped with `what`, e.g.
    // "certificate-authority-data of cluster "c"".
    if (c != '\r' && c != '\n') compact += c;
  }
  Result<std::string> bytes = Base64Decode(compact);
  if (!bytes) return Wrap(bytes.error(), what);
  return bytes;
}

// Loads one kubeconfig. options_ is a reference, so the Loader must not outlive the options;
// LoadKubeconfig keeps it local. dir_ anchors every relative file name found in the file.
class Loader {
 public:
  Loader(const std::string& path, const KubeconfigOptions& options)
      : options_(options),
        clock_(options.clock ? *options.clock : Clock::Real()),
        read_(options.read_file ? options.read_file : FileReader(internal::ReadFileText)) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    // If the absolute path cannot be formed, the path as given is used. With cwd /home/a,
    // "conf/kube.yaml" gives dir_ /home/a/conf.
    dir_ = (ec ? fs::path(path) : absolute).parent_path();
  }

  Result<RestConfig> Load(const std::string& path) {
    // Goes through options.read_file when one is set, so tests can serve files from memory.
    Result<std::string> text = read_(path);
    if (!text) return text.error();
    YAML::Node root;
    try {
      root = YAML::Load(*text);
    } catch (const YAML::Exception& e) {
      // yaml-cpp's mark.line counts from 0; adding 1 gives the line number a person sees.
      return Errorf("error loading config file \"{}\": yaml: line {}: {}", path, e.mark.line + 1,
                    e.msg);
    }
    // An empty file parses as null and `{}` as an empty map; both mean no configuration at all.
    if (root.IsNull() || (root.IsMap() && root.size() == 0)) {
      return Invalid("no configuration has been provided");
    }
    if (!root.IsMap()) {
      return Errorf("error loading config file \"{}\": the document is not a map", path);
    }
    try {
      return FromRoot(root);
    } catch (const YAML::Exception& e) {  // a member of the wrong shape deep in the file
      return Errorf("error loading config file \"{}\": yaml: line {}: {}", path, e.mark.line + 1,
                    e.msg);
    }
  }

 private:
  // A file name from the kubeconfig, relative ones against the file's own directory.
  std::string Resolve(const std::string& name) const {
    // An empty name stays empty, meaning "no file". With dir_ /etc/kube, "certs/../ca.pem" becomes
    // /etc/kube/ca.pem.
    if (name.empty() || fs::path(name).is_absolute()) return name;
    return (dir_ / name).lexically_normal().string();
  }

  // Inline data wins over the file, as client-go reads them.
  Result<std::string> DataOrFile(const YAML::Node& map, const char* data_key, const char* file_key,
                                 const std::string& owner, std::string_view file_what) {
    Result<std::string> data = Text(map, data_key, owner);
    if (!data) return data.error();
    // When inline data is set, the file key is never read or checked.
    if (!data->empty()) return DecodeData(*data, fmt::format("{} of {}", data_key, owner));
    Result<std::string> file = Text(map, file_key, owner);
    if (!file) return file.error();
    // Both keys empty means the value is simply not configured, not an error.
    if (file->empty()) return std::string();
    std::string resolved = Resolve(*file);
    Result<std::string> content = read_(resolved);
    if (!content) {
      return Errorf("unable to read {} {} for {} due to {}", file_what, resolved, owner,
                    content.error().Message());
    }
    return content;
  }

  // Resolves current-context, then its context, then the cluster, then the user. The cluster is
  // read first because ReadExec copies config's host, CA and TLS settings into the plugin's
  // cluster info.
  Result<RestConfig> FromRoot(const YAML::Node& root) {
    Result<std::string> current = Text(root, "current-context", "kubeconfig");
    if (!current) return current.error();
    if (current->empty()) return Invalid("current-context is not set");
    Result<YAML::Node> context = Named(root, "contexts", "context", *current);
    if (!context) return context.error();
    std::string where = fmt::format("context \"{}\"", *current);
    Result<std::string> cluster_name = Text(*context, "cluster", where);
    if (!cluster_name) return cluster_name.error();
    Result<std::string> user_name = Text(*context, "user", where);
    if (!user_name) return user_name.error();
    // The cluster is required; the user may be left out.
    if (cluster_name->empty()) return Invalid(fmt::format("{} names no cluster", where));

    Result<YAML::Node> cluster = Named(root, "clusters", "cluster", *cluster_name);
    if (!cluster) return cluster.error();
    RestConfig config;
    if (Error err = ReadCluster(*cluster, *cluster_name, &config)) return err;

    // An empty map stands for "no user", so ReadUser finds no fields and returns empty static
    // credentials.
    YAML::Node user(YAML::NodeType::Map);
    if (!user_name->empty()) {  // no user: anonymous, as client-go allows
      Result<YAML::Node> found = Named(root, "users", "user", *user_name);
      if (!found) return found.error();
      user = *found;
    }
    Result<std::shared_ptr<CredentialSource>> credentials =
        ReadUser(user, *user_name, *cluster, config);
    if (!credentials) return credentials.error();
    config.credentials = std::move(*credentials);
    return config;
  }

  Error ReadCluster(const YAML::Node& cluster, const std::string& name, RestConfig* config) {
    std::string owner = fmt::format("cluster \"{}\"", name);
    Result<std::string> server = Text(cluster, "server", owner);
    if (!server) return server.error();
    config->host = *server;
    while (!config->host.empty() && config->host.back() == '/') config->host.pop_back();
    if (config->host.empty()) return Invalid(fmt::format("{} has no server defined", owner));
    Result<std::string> ca = DataOrFile(cluster, "certificate-authority-data",
                                        "certificate-authority", owner, "certificate-authority");
    if (!ca) return ca.error();
    config->ca_pem = std::move(*ca);
    Result<bool> insecure = Flag(cluster, "insecure-skip-tls-verify", owner);
    if (!insecure) return insecure.error();
    config->insecure_skip_tls_verify = *insecure;
    Result<std::string> server_name = Text(cluster, "tls-server-name", owner);
    if (!server_name) return server_name.error();
    config->tls_server_name = std::move(*server_name);
    return {};
  }

  // Rejects username/password and auth-provider outright. Client certificate and key must both be
  // set or both be unset, and they travel in base into whichever credential source is returned.
  // After that, a token wins, then tokenFile, then exec, and otherwise static credentials.
  Result<std::shared_ptr<CredentialSource>> ReadUser(const YAML::Node& user,
                                                     const std::string& name,
                                                     const YAML::Node& cluster,
                                                     const RestConfig& config) {
    std::string owner = fmt::format("user \"{}\"", name);
    Result<std::string> username = Text(user, "username", owner);
    if (!username) return username.error();
    Result<std::string> password = Text(user, "password", owner);
    if (!password) return password.error();
    if (!username->empty() || !password->empty()) {
      return Errorf(
          "{}: username/password authentication is not supported; use a token, a client "
          "certificate or an exec credential plugin",
          owner);
    }
    if (const YAML::Node provider = user["auth-provider"]; provider && !provider.IsNull()) {
      std::string provider_name =
          provider.IsMap() && provider["name"] ? provider["name"].as<std::string>("") : "";
      return Errorf(
          "{}: auth-provider \"{}\" is not supported; use an exec credential plugin instead "
          "(most providers ship one, e.g. gke-gcloud-auth-plugin, kubelogin)",
          owner, provider_name);
    }

    Credentials base;
    Result<std::string> cert =
        DataOrFile(user, "client-certificate-data", "client-certificate", owner, "client-cert");
    if (!cert) return cert.error();
    Result<std::string> key =
        DataOrFile(user, "client-key-data", "client-key", owner, "client-key");
    if (!key) return key.error();
    if (!cert->empty() && key->empty()) {
      return Errorf(
          "client-key-data or client-key must be specified for {} to use the clientCert "
          "authentication method",
          name);
    }
    if (cert->empty() && !key->empty()) {
      return Errorf(
          "client-cert-data or client-cert must be specified for {} to use the clientCert "
          "authentication method",
          name);
    }
    base.client_cert_pem = std::move(*cert);
    // The key is wrapped as a secret::String; the certificate stays a plain string.
    base.client_key_pem = secret::String(std::move(*key));

    Result<std::string> token = Text(user, "token", owner);
    if (!token) return token.error();
    Result<std::string> token_file = Text(user, "tokenFile", owner);
    if (!token_file) return token_file.error();
    // A token (inline, then from a file) is used before an exec plugin: the plugin does not run
    // when a token is set, as client-go skips it for token auth.
    if (!token->empty()) {  // wins over tokenFile, as the kubeconfig format documents
      base.bearer_token = secret::String(std::move(*token));
      return StaticCredentials(std::move(base));
    }
    if (!token_file->empty()) {
      // A relative tokenFile resolves against the kubeconfig's directory; the reader and clock
      // passed in are the Loader's own.
      return internal::FileTokenCredentials(Resolve(*token_file), clock_, std::move(base), read_);
    }
    if (const YAML::Node exec = user["exec"]; exec && !exec.IsNull()) {
      if (!exec.IsMap()) return Invalid(fmt::format("{}: exec must be a map", owner));
      Result<internal::ExecPlugin> plugin = ReadExec(exec, name, cluster, config);
      if (!plugin) return plugin.error();
      // options.exec, when set, replaces the real runner, so tests can answer in place of a
      // plugin.
      ExecRunner runner = options_.exec ? options_.exec : RealExecRunner();
      return internal::ExecCredentials(std::move(*plugin), std::move(runner), clock_,
                                       std::move(base));
    }
    // With no token, file or plugin, only the client certificate is used; an empty one means
    // anonymous requests.
    return StaticCredentials(std::move(base));
  }

  // Builds the plugin from the exec map. Command, args and env become what is run. exec_info is
  // the ExecCredential JSON for the plugin, with the cluster's details included only under
  // provideClusterInfo.
  Result<internal::ExecPlugin> ReadExec(const YAML::Node& exec, const std::string& user,
                                        const YAML::Node& cluster, const RestConfig& config) {
    std::string owner = fmt::format("exec plugin of user \"{}\"", user);
    internal::ExecPlugin plugin;
    Result<std::string> version = Text(exec, "apiVersion", owner);
    if (!version) return version.error();
    if (*version != kExecV1 && *version != kExecV1Beta1) {
      return Errorf("exec plugin: invalid apiVersion \"{}\"", *version);
    }
    plugin.api_version = *version;
    Result<std::string> command = Text(exec, "command", owner);
    if (!command) return command.error();
    if (command->empty()) {
      return Errorf("command must be specified for {} to use exec authentication plugin", user);
    }
    // A bare name is looked up in PATH; one with a "/" is a file beside the kubeconfig.
    plugin.command = command->find('/') == std::string::npos ? *command : Resolve(*command);
    if (const YAML::Node args = exec["args"]; args && !args.IsNull()) {
      if (!args.IsSequence()) return Invalid(fmt::format("{}: args must be a list", owner));
      for (const YAML::Node& arg : args) {
        if (!arg.IsScalar()) return Invalid(fmt::format("{}: args must be strings", owner));
        plugin.args.push_back(arg.Scalar());
      }
    }
    if (const YAML::Node env = exec["env"]; env && !env.IsNull()) {
      if (!env.IsSequence()) return Invalid(fmt::format("{}: env must be a list", owner));
      for (const YAML::Node& var : env) {
        if (!var.IsMap()) return Invalid(fmt::format("{}: env entries are {{name, value}}", owner));
        Result<std::string> var_name = Text(var, "name", owner);
        if (!var_name) return var_name.error();
        Result<std::string> value = Text(var, "value", owner);
        if (!value) return value.error();
        // Each env entry needs a name; an empty value is allowed.
        if (var_name->empty()) return Invalid(fmt::format("{}: env entry without a name", owner));
        plugin.env.emplace_back(std::move(*var_name), std::move(*value));
      }
    }
    Result<std::string> hint = Text(exec, "installHint", owner);
    if (!hint) return hint.error();
    plugin.install_hint = std::move(*hint);
    Result<std::string> interactive = Text(exec, "interactiveMode", owner);
    if (!interactive) return interactive.error();
    // Only "Always" is refused; any other mode is accepted, and the request always says
    // interactive is false.
    if (*interactive == "Always") {
      return Errorf(
          "{}: interactiveMode \"Always\" cannot be honoured: the runner has no terminal for "
          "the plugin",
          owner);
    }
    Result<bool> provide = Flag(exec, "provideClusterInfo", owner);
    if (!provide) return provide.error();

    // Without provideClusterInfo this dumps as
    // {"apiVersion":…,"kind":"ExecCredential","spec":{"interactive":false}}; nlohmann keeps object
    // keys sorted.
    json info = {{"kind", "ExecCredential"},
                 {"apiVersion", plugin.api_version},
                 {"spec", {{"interactive", false}}}};
    if (*provide) {
      json c = {{"server", config.host}};
      if (!config.tls_server_name.empty()) c["tls-server-name"] = config.tls_server_name;
      if (config.insecure_skip_tls_verify) c["insecure-skip-tls-verify"] = true;
      // The CA goes back to base64, however it was supplied.
      if (!config.ca_pem.empty()) c["certificate-authority-data"] = Base64Encode(config.ca_pem);
      Result<std::string> proxy = Text(cluster, "proxy-url", "cluster");
      // A proxy-url that is not a string is left out instead of failing the load.
      if (proxy && !proxy->empty()) c["proxy-url"] = *proxy;
      if (Result<json> ext = ExecExtension(cluster); !ext) {
        return ext.error();
      } else if (!ext->is_null()) {
        c["config"] = std::move(*ext);
      }
      info["spec"]["cluster"] = std::move(c);
    }
    // Texts that are not UTF-8 become U+FFFD, as Go's encoding/json makes them.
    plugin.exec_info = info.dump(-1, ' ', false, json::error_handler_t::replace);
    return plugin;
  }

  // The cluster's extension for exec plugins, given to them as spec.cluster.config.
  static Result<json> ExecExtension(const YAML::Node& cluster) {
    // The first extension with the exec name wins; without one, the result is null and no config
    // key is set.
    const YAML::Node extensions = cluster["extensions"];
    if (!extensions || !extensions.IsSequence()) return json(nullptr);
    for (const YAML::Node& ext : extensions) {
      if (ext.IsMap() && ext["name"] && ext["name"].IsScalar() &&
          ext["name"].Scalar() == "client.authentication.k8s.io/exec") {
        // One budget is shared by the whole conversion, so aliases that repeat a subtree use it
        // up.
        size_t values_left = kMaxExtensionValues;
        return ToJson(ext["extension"], 0, values_left);
      }
    }
    return json(nullptr);
  }

  // Aliases let a small file stand for a huge value, or an endless one when an anchor's value
  // refers to itself: the extension's conversion stops at these bounds.
  static constexpr size_t kMaxExtensionValues = 100000;
  static constexpr int kMaxExtensionDepth = 1000;

  // Plain YAML to JSON: scalars stay text but for true/false/null and numbers.
  static Result<json> ToJson(const YAML::Node& node, int depth, size_t& values_left) {
    // Null or absent nodes cost nothing from the budget.
    if (!node || node.IsNull()) return json(nullptr);
    if (values_left == 0) {
      return Invalid("the exec extension of the cluster holds too many values (aliases?)");
    }
    // Each other node costs one value, e.g. a map of two scalars costs 3.
    --values_left;
    if (depth >= kMaxExtensionDepth) {
      return Invalid(fmt::format("the exec extension of the cluster nests deeper than {} levels",
                                 kMaxExtensionDepth));
    }
    if (node.IsScalar()) {
      const std::string& s = node.Scalar();
      // Quoted scalars, which yaml-cpp tags "!", always stay text, so "true" in quotes is a
      // string.
      if (node.Tag() != "!") {
        if (s == "true") return json(true);
        if (s == "false") return json(false);
        // Parsing without exceptions turns "42" into 42 and "1.5" into 1.5, while text such as
        // "abc" fails to parse and stays a string.
        json number = json::parse(s, nullptr, false);
        if (number.is_number()) return number;
      }
      return json(s);
    }
    json out = node.IsSequence() ? json::array() : json::object();
    for (const auto& item : node) {
      if (node.IsSequence()) {
        Result<json> v = ToJson(item, depth + 1, values_left);
        if (!v) return v;
        out.push_back(std::move(*v));
      } else {
        Result<json> v = ToJson(item.second, depth + 1, values_left);
        if (!v) return v;
        // A key that is not a scalar becomes the empty key, and a repeated key keeps the later
        // value.
        out[item.first.as<std::string>("")] = std::move(*v);
      }
    }
    return out;
  }

  const KubeconfigOptions& options_;
  Clock& clock_;
  FileReader read_;
  fs::path dir_;
};

}  // namespace

// The path is used twice: once to fix dir_ for relative names, and once to read the file.
Result<RestConfig> LoadKubeconfig(const std::string& path, const KubeconfigOptions& options) {
  Loader loader(path, options);
  return loader.Load(path);
}

}  // namespace quillbay::k8s
