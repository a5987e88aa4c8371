#include "kube/rest_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base64.h"
#include "kube/credentials_internal.h"

namespace quillbay::k8s {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A fresh directory per test, for kubeconfigs and the files they name.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "rest_config_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    fs::path path = fs::path(dir_) / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
    return path.string();
  }
  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  std::string dir_;
};

// A kubeconfig whose current context "ctx" joins cluster "c" and user "u".
std::string Kubeconfig(const std::string& cluster, const std::string& user) {
  return "apiVersion: v1\nkind: Config\ncurrent-context: ctx\n"
         "contexts:\n- name: other\n  context: {cluster: nope, user: nope}\n"
         "- name: ctx\n  context: {cluster: c, user: u}\n"
         "clusters:\n- name: c\n  cluster:\n" +
         cluster + "users:\n- name: u\n  user:\n" + user;
}

Credentials Get(CredentialSource& source) {
  Result<Credentials> c = source.Get(Context::Background());
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.value_or({});
}

const std::string kCa = "-----BEGIN CERTIFICATE-----\nca\n-----END CERTIFICATE-----\n";
const std::string kCert = "-----BEGIN CERTIFICATE-----\nclient\n-----END CERTIFICATE-----\n";
const std::string kKey = "-----BEGIN PRIVATE KEY-----\nkey\n-----END PRIVATE KEY-----\n";

using KubeconfigTest = TempDirTest;

TEST_F(KubeconfigTest, ClusterAndStaticUserVariants) {
  Write("certs/ca.crt", kCa);
  Write("certs/client.crt", kCert);
  Write("certs/client.key", kKey);
  Write("token", "tok-from-file\n");
  struct Case {
    std::string name, cluster, user;
    RestConfig want;  // credentials unused
    Credentials creds;
  };
  Credentials certs{secret::String(), kCert, secret::String(kKey)};
  Credentials token{secret::String("tok-inline"), "", secret::String()};
  const Case cases[] = {
      {"token, CA data, trailing slashes dropped",
       "    server: https://k8s.example:6443//\n    certificate-authority-data: " +
           Base64Encode(kCa) + "\n    tls-server-name: api.internal\n",
       "    token: tok-inline\n",
       {"https://k8s.example:6443", kCa, false, "api.internal", nullptr},
       token},
      {"files relative to the kubeconfig",
       "    server: https://h\n    certificate-authority: certs/ca.crt\n",
       "    client-certificate: certs/client.crt\n    client-key: ./certs/../certs/client.key\n",
       {"https://h", kCa, false, "", nullptr},
       certs},
      {"certificate data, a block broken over lines",
       "    server: https://h\n    insecure-skip-tls-verify: true\n",
       "    client-certificate-data: |\n      " + Base64Encode(kCert).insert(8, "\n      ") +
           "\n    client-key-data: " + Base64Encode(kKey) + "\n",
       {"https://h", "", true, "", nullptr},
       certs},
      {"inline token wins over tokenFile",
       "    server: http://h\n",
       "    token: tok-inline\n    tokenFile: token\n",
       {"http://h", "", false, "", nullptr},
       token},
      {"token wins over an exec plugin",
       "    server: http://h\n",
       "    token: tok-inline\n    exec: {apiVersion: client.authentication.k8s.io/v1, command: "
       "quillbay-no-such-plugin}\n",
       {"http://h", "", false, "", nullptr},
       token},
      {"data wins over file, insecure false when the file says false",
       "    server: https://h\n    insecure-skip-tls-verify: false\n"
       "    certificate-authority: missing.crt\n    certificate-authority-data: " +
           Base64Encode(kCa) + "\n",
       "    {}\n",
       {"https://h", kCa, false, "", nullptr},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write("config", Kubeconfig(c.cluster, c.user));
    Result<RestConfig> got = LoadKubeconfig(path);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->ca_pem, c.want.ca_pem);
    EXPECT_EQ(got->insecure_skip_tls_verify, c.want.insecure_skip_tls_verify);
    EXPECT_EQ(got->tls_server_name, c.want.tls_server_name);
    ASSERT_NE(got->credentials, nullptr);
    EXPECT_EQ(Get(*got->credentials), c.creds);
  }
}

TEST_F(KubeconfigTest, ErrorsNameWhatIsMissingAndNeverTheSecret) {
  const std::string server = "    server: https://h\n";
  auto context = [](const std::string& current, const std::string& cluster,
                    const std::string& user) {
    return "current-context: " + current +
           "\ncontexts:\n- name: ctx\n  context: {cluster: " + cluster + ", user: " + user +
           "}\nclusters:\n- name: c\n  cluster: {server: https://h}\n"
           "users:\n- name: u\n  user: {token: s3cret}\n";
  };
  struct Case {
    std::string name, file;  // file empty: none written
    std::string want;        // "$DIR" stands for the directory
  };
  const Case cases[] = {
      {"no file", "", "open $DIR/config: no such file or directory"},
      {"empty file", "\n", "invalid configuration: no configuration has been provided"},
      {"bad YAML", "current-context: [\n", "error loading config file \"$DIR/config\": yaml: line"},
      {"no current context", "contexts: []\nclusters: []\n",
       "invalid configuration: current-context is not set"},
      {"context missing", context("x", "c", "u"), "context \"x\" does not exist"},
      {"cluster missing", context("ctx", "nope", "u"), "cluster \"nope\" does not exist"},
      {"user missing", context("ctx", "c", "nope"), "user \"nope\" does not exist"},
      {"no server", Kubeconfig("    server: ''\n", "    token: s3cret\n"),
       "invalid configuration: cluster \"c\" has no server defined"},
      {"CA file missing", Kubeconfig(server + "    certificate-authority: ca.crt\n", "    {}\n"),
       "unable to read certificate-authority $DIR/ca.crt for cluster \"c\" due to open "
       "$DIR/ca.crt: no such file or directory"},
      {"client key file missing",
       Kubeconfig(server, "    client-certificate-data: Y2VydA==\n    client-key: k.pem\n"),
       "unable to read client-key $DIR/k.pem for user \"u\" due to open $DIR/k.pem: no such file"},
      {"certificate without key", Kubeconfig(server, "    client-certificate-data: Y2VydA==\n"),
       "client-key-data or client-key must be specified for u to use the clientCert"},
      {"bad base64", Kubeconfig(server, "    client-key-data: s3cret!!\n"),
       "client-key-data of user \"u\": illegal base64 data at input byte"},
      {"token file missing", Kubeconfig(server, "    tokenFile: tok\n"),
       "open $DIR/tok: no such file or directory"},
      {"token file empty", Kubeconfig(server, "    tokenFile: empty\n"),
       "read empty token from file \"$DIR/empty\""},
      {"username and password", Kubeconfig(server, "    username: admin\n    password: s3cret\n"),
       "user \"u\": username/password authentication is not supported; use a token, a client "
       "certificate or an exec credential plugin"},
      {"auth provider",
       Kubeconfig(server,
                  "    auth-provider:\n      name: gcp\n      config: {access-token: "
                  "s3cret}\n"),
       "user \"u\": auth-provider \"gcp\" is not supported; use an exec credential plugin"},
      {"exec of a removed version",
       Kubeconfig(server,
                  "    exec: {apiVersion: client.authentication.k8s.io/v1alpha1, "
                  "command: p}\n"),
       "exec plugin: invalid apiVersion \"client.authentication.k8s.io/v1alpha1\""},
      {"exec without command",
       Kubeconfig(server, "    exec: {apiVersion: client.authentication.k8s.io/v1}\n"),
       "command must be specified for u to use exec authentication plugin"},
      {"exec that needs a terminal",
       Kubeconfig(server,
                  "    exec: {apiVersion: client.authentication.k8s.io/v1, command: p, "
                  "interactiveMode: Always}\n"),
       "interactiveMode \"Always\" cannot be honoured"},
  };
  Write("empty", " \n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Path("config"));
    if (!c.file.empty()) Write("config", c.file);
    Result<RestConfig> got = LoadKubeconfig(Path("config"));
    ASSERT_FALSE(got.ok());
    std::string want = c.want;
    for (size_t at; (at = want.find("$DIR")) != std::string::npos;) want.replace(at, 4, dir_);
    EXPECT_THAT(got.error().Message(), HasSubstr(want));
    EXPECT_THAT(got.error().Message(), Not(HasSubstr("s3cret")));
  }
}

TEST_F(KubeconfigTest, TokenFileIsReadAgainAfterAMinuteAndAfterInvalidate) {
  SimulatedClock clock;
  Write("sa/token", "one\n");
  std::string path =
      Write("config", Kubeconfig("    server: https://h\n", "    tokenFile: sa/token\n"));
  Result<RestConfig> config = LoadKubeconfig(path, {&clock, nullptr});
  ASSERT_TRUE(config.ok()) << config.error().Message();
  CredentialSource& source = *config->credentials;
  auto token = [&] { return Get(source).bearer_token.Value(); };
  EXPECT_EQ(token(), "one");

  Write("sa/token", "two");
  clock.Advance(59s);
  EXPECT_EQ(token(), "one");  // still within the minute
  clock.Advance(1s);
  EXPECT_EQ(token(), "two");

  Write("sa/token", "three");
  source.Invalidate();
  EXPECT_EQ(token(), "three");  // a 401 does not wait for the minute

  // A periodic re-read that fails keeps the last token; after a 401 the failure is reported.
  fs::remove(Path("sa/token"));
  clock.Advance(2min);
  EXPECT_EQ(token(), "three");
  source.Invalidate();
  Result<Credentials> gone = source.Get(Context::Background());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "open " + Path("sa/token") + ": no such file or directory");
}

// Plays an exec plugin: hands out the scripted outputs in turn and records each run.
struct FakePlugin {
  struct Run {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
  };
  std::vector<Result<std::string>> outputs;
  std::vector<Run> runs;

  ExecRunner Runner() {
    return [this](const Context&, const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env) -> Result<std::string> {
      runs.push_back({argv, env});
      if (runs.size() > outputs.size()) return Error::New("fake plugin: no more outputs");
      return outputs[runs.size() - 1];
    };
  }
};

std::string Rfc3339(Time t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day date(day);
  std::chrono::hh_mm_ss time(std::chrono::floor<std::chrono::seconds>(t - day));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string Credential(const std::string& version, const nlohmann::json& status) {
  return nlohmann::json{{"apiVersion", version}, {"kind", "ExecCredential"}, {"status", status}}
      .dump();
}

std::string ExecUser(const std::string& version, const std::string& more = "") {
  return "    exec:\n      apiVersion: " + version +
         "\n      command: ./bin/plugin\n      args: [--cluster, c1]\n"
         "      env:\n      - {name: REGION, value: eu-1}\n" +
         more;
}

class ExecPluginTest : public TempDirTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ExecPluginTest, RunsThePluginAndKeepsItsCredentialUntilItExpires) {
  const std::string version = GetParam();
  SimulatedClock clock;
  Time expiry = clock.Now() + 10min;
  std::string stamp = Rfc3339(expiry);
  FakePlugin plugin;
  plugin.outputs = {
      Credential(version, {{"token", "t1"}, {"expirationTimestamp", stamp}}),
      Credential(version, {{"token", "t2"}}),
      Credential(version, {{"clientCertificateData", kCert}, {"clientKeyData", kKey}})};
  std::string path = Write(
      "kube/config",
      Kubeconfig("    server: https://h/\n    certificate-authority-data: " + Base64Encode(kCa) +
                     "\n    extensions:\n    - name: client.authentication.k8s.io/exec\n"
                     "      extension: {audience: runner, retries: 2}\n",
                 ExecUser(version, "      provideClusterInfo: true\n")));
  Result<RestConfig> config = LoadKubeconfig(path, {&clock, plugin.Runner()});
  ASSERT_TRUE(config.ok()) << config.error().Message();
  CredentialSource& source = *config->credentials;
  EXPECT_TRUE(plugin.runs.empty());  // nothing runs until a request needs it

  EXPECT_EQ(Get(source).bearer_token.Value(), "t1");
  ASSERT_EQ(plugin.runs.size(), 1u);
  EXPECT_EQ(plugin.runs[0].argv,
            (std::vector<std::string>{Path("kube/bin/plugin"), "--cluster", "c1"}));
  EXPECT_EQ(plugin.runs[0].env["REGION"], "eu-1");
  nlohmann::json info = nlohmann::json::parse(plugin.runs[0].env["KUBERNETES_EXEC_INFO"]);
  EXPECT_EQ(info, (nlohmann::json{{"kind", "ExecCredential"},
                                  {"apiVersion", version},
                                  {"spec",
                                   {{"interactive", false},
                                    {"cluster",
                                     {{"server", "https://h"},
                                      {"certificate-authority-data", Base64Encode(kCa)},
                                      {"config", {{"audience", "runner"}, {"retries", 2}}}}}}}}));

  clock.Advance(9min + 59s);
  EXPECT_EQ(Get(source).bearer_token.Value(), "t1");
  EXPECT_EQ(plugin.runs.size(), 1u);
  clock.Advance(1s);  // expired
  EXPECT_EQ(Get(source).bearer_token.Value(), "t2");
  EXPECT_EQ(plugin.runs.size(), 2u);

  clock.Advance(24h);  // no expiry: kept until the server refuses it
  EXPECT_EQ(Get(source).bearer_token.Value(), "t2");
  source.Invalidate();
  EXPECT_EQ(Get(source), (Credentials{secret::String(), kCert, secret::String(kKey)}));
  EXPECT_EQ(plugin.runs.size(), 3u);
}

TEST_P(ExecPluginTest, BadOutputIsAnErrorNamingTheCommand) {
  const std::string version = GetParam();
  const std::string other = version == "client.authentication.k8s.io/v1"
                                ? "client.authentication.k8s.io/v1beta1"
                                : "client.authentication.k8s.io/v1";
  struct Case {
    std::string name;
    Result<std::string> output;
    std::string want;
  };
  const Case cases[] = {
      {"not JSON", std::string("token: s3cret"), "decoding stdout: invalid JSON at byte"},
      {"wrong kind",
       std::string(R"({"kind":"Secret","apiVersion":"v1","status":{"token":"s3cret"}})"),
       "decoding stdout: kind \"Secret\" is not ExecCredential"},
      {"other version", Credential(other, {{"token", "s3cret"}}),
       "exec plugin is configured to use API version " + version + ", plugin returned version " +
           other},
      {"no status", Credential(version, nullptr), "exec plugin didn't return a status field"},
      {"no credential", Credential(version, nlohmann::json::object()),
       "exec plugin didn't return a token or cert/key pair"},
      {"certificate alone", Credential(version, {{"clientCertificateData", kCert}}),
       "exec plugin returned only certificate or key, not both"},
      {"bad expiry", Credential(version, {{"token", "s3cret"}, {"expirationTimestamp", "soon"}}),
       "decoding stdout: expirationTimestamp \"soon\" is not RFC 3339"},
      {"the run failed",
       Error(
           WithKind(Error::New("exec: executable \"plugin\" not found in $PATH"), ExecNotFound())),
       "exec: executable \"plugin\" not found in $PATH\n\nInstall it with: apt install plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlugin plugin;
    plugin.outputs = {c.output};
    std::string path = Write(
        "config", Kubeconfig("    server: https://h\n",
                             "    exec: {apiVersion: " + version +
                                 ", command: plugin, installHint: 'Install it with: apt install "
                                 "plugin'}\n"));
    Result<RestConfig> config = LoadKubeconfig(path, {nullptr, plugin.Runner()});
    ASSERT_TRUE(config.ok()) << config.error().Message();
    Result<Credentials> got = config->credentials->Get(Context::Background());
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    EXPECT_THAT(got.error().Message(), HasSubstr("\"plugin\""));
    EXPECT_THAT(got.error().Message(), Not(HasSubstr("s3cret")));
    ASSERT_EQ(plugin.runs.size(), 1u);
    EXPECT_EQ(plugin.runs[0].argv, std::vector<std::string>{"plugin"});  // bare: found in PATH
    EXPECT_EQ(nlohmann::json::parse(plugin.runs[0].env["KUBERNETES_EXEC_INFO"]).dump(),
              nlohmann::json({{"apiVersion", version},
                              {"kind", "ExecCredential"},
                              {"spec", {{"interactive", false}}}})
                  .dump());
  }
}

// Requests that arrive while the plugin runs share its result; one whose context ends stops
// waiting without starting a run of its own.
TEST_F(TempDirTest, ConcurrentRequestsShareOnePluginRun) {
  std::mutex mu;
  int runs = 0;
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  ExecRunner runner = [&](const Context&, const std::vector<std::string>&,
                          const std::map<std::string, std::string>&) -> Result<std::string> {
    {
      std::lock_guard lock(mu);
      if (++runs == 1) started.set_value();
    }
    released.wait();
    return Credential("client.authentication.k8s.io/v1", {{"token", "t1"}});
  };
  std::string path = Write(
      "config", Kubeconfig("    server: https://h\n", ExecUser("client.authentication.k8s.io/v1")));
  Result<RestConfig> config = LoadKubeconfig(path, {nullptr, runner});
  ASSERT_TRUE(config.ok()) << config.error().Message();
  CredentialSource& source = *config->credentials;

  Result<Credentials> first = Error::New("not run"), third = Error::New("not run");
  std::thread a([&] { first = source.Get(Context::Background()); });
  started.get_future().wait();
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<Credentials> second = Error::New("not run");
  std::thread b([&, c = ctx] { second = source.Get(c); });
  cancel();
  b.join();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(Is(second.error(), Canceled())) << second.error().Message();
  std::thread c([&] { third = source.Get(Context::Background()); });
  release.set_value();
  a.join();
  c.join();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(third.ok()) << third.error().Message();
  EXPECT_EQ(first->bearer_token.Value(), "t1");
  EXPECT_EQ(third->bearer_token.Value(), "t1");
  EXPECT_EQ(runs, 1);
}

// The loader reads the kubeconfig and every file it names through the given reader, relative
// names resolved against the kubeconfig's directory as on disk.
TEST(KubeconfigReaderTest, EveryFileComesThroughTheReader) {
  std::vector<std::string> reads;
  KubeconfigOptions options;
  options.read_file = [&](const std::string& path) -> Result<std::string> {
    reads.push_back(path);
    if (path == "/cfg/config") {
      return Kubeconfig("    server: https://h\n    certificate-authority: ca.crt\n",
                        "    tokenFile: sa/token\n");
    }
    return std::string(path == "/cfg/ca.crt" ? kCa : "tok\n");
  };
  Result<RestConfig> config = LoadKubeconfig("/cfg/config", options);
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->ca_pem, kCa);
  EXPECT_EQ(Get(*config->credentials).bearer_token.Value(), "tok");
  EXPECT_EQ(reads, (std::vector<std::string>{"/cfg/config", "/cfg/ca.crt", "/cfg/sa/token"}));
  config->credentials->Invalidate();  // read again, through the reader too
  EXPECT_EQ(Get(*config->credentials).bearer_token.Value(), "tok");
  EXPECT_EQ(reads.size(), 4u);
}

// The cluster's exec extension is handed to the plugin as JSON: texts that are not UTF-8 become
// U+FFFD (not an exception), and aliases can neither loop nor multiply it without bound.
TEST_F(KubeconfigTest, ExecExtensionIsBoundedAndValidJson) {
  auto kubeconfig = [](const std::string& extension) {
    return Kubeconfig(
        "    server: https://h\n    extensions:\n"
        "    - name: client.authentication.k8s.io/exec\n      extension: " +
            extension + "\n",
        ExecUser("client.authentication.k8s.io/v1", "      provideClusterInfo: true\n"));
  };
  FakePlugin plugin;
  plugin.outputs = {Credential("client.authentication.k8s.io/v1", {{"token", "t"}})};
  Result<RestConfig> config = LoadKubeconfig(Write("config", kubeconfig("{audience: \"a\xff\"}")),
                                             {nullptr, plugin.Runner()});
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(Get(*config->credentials).bearer_token.Value(), "t");
  ASSERT_EQ(plugin.runs.size(), 1u);
  nlohmann::json info = nlohmann::json::parse(plugin.runs[0].env["KUBERNETES_EXEC_INFO"]);
  EXPECT_EQ(info["spec"]["cluster"]["config"]["audience"], "a\xEF\xBF\xBD");

  std::string laughs = "{a: &a [x, x, x, x, x, x, x, x, x, x]";  // ten times ten, six times over
  for (char c = 'b'; c <= 'g'; ++c) {
    std::string prev = "*" + std::string(1, static_cast<char>(c - 1));
    laughs += fmt::format(", {0}: &{0} [{1}", c, prev);
    for (int i = 1; i < 10; ++i) laughs += ", " + prev;
    laughs += "]";
  }
  laughs += "}";
  const std::pair<std::string, std::string> bad[] = {
      {"&e {again: *e}", "the exec extension of the cluster nests deeper than 1000 levels"},
      {laughs, "the exec extension of the cluster holds too many values (aliases?)"},
  };
  for (const auto& [extension, want] : bad) {
    SCOPED_TRACE(extension);
    config = LoadKubeconfig(Write("config", kubeconfig(extension)), {nullptr, plugin.Runner()});
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().Message(), "invalid configuration: " + want);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, ExecPluginTest,
                         ::testing::Values("client.authentication.k8s.io/v1",
                                           "client.authentication.k8s.io/v1beta1"));

TEST(Rfc3339Test, ParsesZonesAndFractionsAndRejectsTheRest) {
  const Time base = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) + 15h + 4min + 5s;
  EXPECT_EQ(internal::ParseRfc3339("2026-01-02T15:04:05Z"), base);
  EXPECT_EQ(internal::ParseRfc3339("2026-01-02T17:04:05.25+02:00"), base + 250ms);
  EXPECT_EQ(internal::ParseRfc3339("2026-01-02T10:04:05-05:00"), base);
  EXPECT_TRUE(internal::ParseRfc3339("1678-01-01T00:00:00Z"));
  EXPECT_TRUE(internal::ParseRfc3339("2261-12-31T23:59:59.999999999Z"));
  for (const char* bad :
       {"", "2026-01-02", "2026-01-02T15:04:05", "2026-02-30T15:04:05Z", "2026-01-02T15:04:05.Z",
        "2026-01-02T15:04:05Zjunk", "2026-01-02 15:04:05Z",
        // Valid texts outside the nanosecond clock's years (1678 to 2261): not an overflow.
        "0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999Z", "1677-09-21T00:12:43Z"}) {
    EXPECT_EQ(internal::ParseRfc3339(bad), std::nullopt) << bad;
  }
}

class InClusterTest : public TempDirTest {
 protected:
  InClusterOptions Options(std::map<std::string, std::string> env) {
    InClusterOptions o;
    o.getenv = [env](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.dir = dir_;
    o.clock = &clock_;
    return o;
  }
  SimulatedClock clock_;
};

TEST_F(InClusterTest, NeedsBothVariables) {
  Write("token", "t");
  const std::map<std::string, std::string> envs[] = {
      {},
      {{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}},
      {{"KUBERNETES_SERVICE_PORT", "443"}},
      {{"KUBERNETES_SERVICE_HOST", ""}, {"KUBERNETES_SERVICE_PORT", "443"}},
  };
  for (const auto& env : envs) {
    Result<RestConfig> got = InClusterConfig(Options(env));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(),
              "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
              "KUBERNETES_SERVICE_PORT must be defined");
  }
}

TEST_F(InClusterTest, HostCaAndRotatingToken) {
  std::map<std::string, std::string> env = {{"KUBERNETES_SERVICE_HOST", "fd00::1"},
                                            {"KUBERNETES_SERVICE_PORT", "443"}};
  Result<RestConfig> missing = InClusterConfig(Options(env));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + Path("token") + ": no such file or directory");

  Write("token", "one");
  Result<RestConfig> no_ca = InClusterConfig(Options(env));
  ASSERT_TRUE(no_ca.ok()) << no_ca.error().Message();
  EXPECT_EQ(no_ca->host, "https://[fd00::1]:443");
  EXPECT_EQ(no_ca->ca_pem, "");  // tolerated: the installed roots are tried

  Write("ca.crt", kCa);
  env["KUBERNETES_SERVICE_HOST"] = "10.96.0.1";
  Result<RestConfig> config = InClusterConfig(Options(env));
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->host, "https://10.96.0.1:443");
  EXPECT_EQ(config->ca_pem, kCa);
  EXPECT_FALSE(config->insecure_skip_tls_verify);

  CredentialSource& source = *config->credentials;
  EXPECT_EQ(Get(source).bearer_token.Value(), "one");
  Write("token", "two");
  EXPECT_EQ(Get(source).bearer_token.Value(), "one");
  clock_.Advance(1min);
  EXPECT_EQ(Get(source).bearer_token.Value(), "two");
  Write("token", "three");
  source.Invalidate();
  EXPECT_EQ(Get(source).bearer_token.Value(), "three");
}

}  // namespace
}  // namespace quillbay::k8s
