/*
 * Tests NewDriver against an in-memory API fake that serves secrets by name and a fixed server
 * version, with the connection and the Gateway API client injected through Deps. The fixture gives
 * Options two resource classes, "small" and "large", without tokens, so each test sets the tokens
 * it needs and then checks the Bundle: its tokens, services, start-up errors and platform strings.
 * A RecordingProvider on the context captures spans, so a skipped secret is checked by its span
 * name and its "app.secret" field. The fake expects every Get to be for a secret in namespace
 * "ci"; its other calls answer "unused".
 */
#include "driver/kubernetes/driver.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "common/base64.h"
#include "common/o11y/testing.h"
#include "kube/status.h"

namespace quillbay::driver::kubernetes {
namespace {

// Secrets by name (or the error of reading one) and the server version.
class FakeAPI final : public k8s::API {
 public:
  // Each name answers with either a secret's JSON or an error. A name that is not in the map
  // answers 404 NotFound.
  std::map<std::string, Result<nlohmann::json>> secrets;
  // The platform test checks that "v1.31.4" appears as the version and "linux/arm64" as the
  // virtualization.
  Result<k8s::ServerVersion> version = k8s::ServerVersion{"v1.31.4", "linux/arm64"};
  // Names in the order they were read, so a test can see the trimming and that a refused secret is
  // read only once.
  std::vector<std::string> secret_reads;

  Result<k8s::ServerVersion> GetServerVersion(const Context&) override { return version; }
  Result<nlohmann::json> Get(const Context&, const k8s::Resource& res, const std::string& ns,
                             const std::string& name) override {
    EXPECT_EQ(res.plural, "secrets");
    EXPECT_EQ(ns, "ci");
    // The lock covers both the record and the lookup, in case Gets run concurrently.
    std::lock_guard lock(mu_);
    secret_reads.push_back(name);
    auto it = secrets.find(name);
    if (it == secrets.end()) {
      // The error is built through ErrorFromResponse, so the driver gets the same status error
      // type a real cluster would produce.
      return k8s::ErrorFromResponse(404, R"({"kind":"Status","reason":"NotFound","code":404})",
                                    "GET secret");
    }
    return it->second;
  }
  Result<nlohmann::json> Create(const Context&, const k8s::Resource&, const std::string&,
                                const nlohmann::json&) override {
    return Error::New("unused");
  }
  Error Delete(const Context&, const k8s::Resource&, const std::string&, const std::string&,
               const k8s::DeleteOptions&) override {
    return Error::New("unused");
  }
  Result<nlohmann::json> List(const Context&, const k8s::Resource&, const std::string&,
                              const k8s::ListOptions&) override {
    return Error::New("unused");
  }
  Result<std::unique_ptr<k8s::Watch>> StartWatch(const Context&, const k8s::Resource&,
                                                 const std::string&,
                                                 const k8s::ListOptions&) override {
    return Error::New("unused");
  }

 private:
  std::mutex mu_;
};

// Values are base64-encoded, as Kubernetes stores secret data, so the driver has to decode them.
// For example, {"small","s1"} becomes data.small = Base64Encode("s1").
nlohmann::json SecretWith(std::map<std::string, std::string> data) {
  nlohmann::json d = nlohmann::json::object();
  for (const auto& [k, v] : data) d[k] = Base64Encode(v);
  return {{"kind", "Secret"}, {"data", d}};
}

class DriverTest : public ::testing::Test {
 protected:
  // The namespace "ci" matches the fake's expectations. Each class gets a pod template with one
  // empty container and no token, so a test that sets neither token is testing the missing-token
  // failure.
  DriverTest() {
    options_.namespace_name = "ci";
    for (const char* name : {"small", "large"}) {
      options_.task_pod_config.resource_classes[name].pod_template = {
          {"spec", {{"containers", {nlohmann::json::object()}}}}};
    }
    // Spans started under ctx_ are recorded in provider_.
    ctx_ = o11y::WithProvider(Context::Background(), provider_);
  }
  Deps MakeDeps() {
    Deps d;
    // The kubeconfig argument is ignored. Every NewDriver call is connected to the same api_.
    d.connect = [this](const std::string&) -> Result<k8s::Connection> {
      return k8s::Connection{{.host = "https://cluster"}, api_};
    };
    // The call count shows whether the SSH rerun set-up asked for a client. The result can be
    // switched to an error to make that set-up fail.
    d.gateway_client = [this](const k8s::RestConfig&) -> Result<std::shared_ptr<k8s::API>> {
      ++gateway_clients_;
      return gateway_result_;
    };
    d.clock = &clock_;
    return d;
  }
  void SetToken(const std::string& rc, const std::string& token) {
    options_.task_pod_config.resource_classes[rc].token = secret::String(token);
  }

  SimulatedClock clock_;
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  Result<std::shared_ptr<k8s::API>> gateway_result_ = std::shared_ptr<k8s::API>(api_);
  int gateway_clients_ = 0;
  Options options_;
  std::shared_ptr<o11y::testing::RecordingProvider> provider_ =
      std::make_shared<o11y::testing::RecordingProvider>();
  Context ctx_ = Context::Background();
};

// The file token "from-file" for "small" is replaced by "s1". "large" gets "l1" from "first" and
// then "l2" from "second", which is read later and wins. The key "other" names no configured
// class, so the map still has 2 entries. " first " is read as "first". The 403 from "unreadable"
// produces one logged span and is skipped.
TEST_F(DriverTest, TokensFromSecretsReplaceTheFilesAndTheLaterSecretWins) {
  SetToken("small", "from-file");
  options_.token_secrets = {" first ", "unreadable", "second"};
  api_->secrets.insert_or_assign("first",
                                 SecretWith({{"small", "s1"}, {"large", "l1"}, {"other", "x"}}));
  api_->secrets.insert_or_assign(
      "unreadable",
      k8s::ErrorFromResponse(
          403,
          R"({"kind":"Status","reason":"Forbidden","message":"secrets is forbidden","code":403})",
          "GET secret"));
  api_->secrets.insert_or_assign("second", SecretWith({{"large", "l2"}}));

  Result<Bundle> bundle = NewDriver(ctx_, options_, MakeDeps());
  ASSERT_TRUE(bundle.ok()) << bundle.error().Message();
  EXPECT_EQ(bundle->tokens_by_resource_class_name.size(), 2u);
  EXPECT_EQ(bundle->tokens_by_resource_class_name.at("small").Value(), "s1");
  EXPECT_EQ(bundle->tokens_by_resource_class_name.at("large").Value(), "l2");
  // Trimmed names; a refusal is not retried.
  EXPECT_EQ(api_->secret_reads, (std::vector<std::string>{"first", "unreadable", "second"}));
  auto logged = provider_->SpansNamed("failed loading tokens from K8s secret");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Text("app.secret"), "unreadable");
  // The services list is empty because gc_enabled keeps its default of false.
  EXPECT_TRUE(bundle->services.empty());
}

// Only "large" has a token, so start-up stops on "small". The second half shows that a connection
// error is returned with its text unchanged.
TEST_F(DriverTest, AClassWithoutATokenStopsStartUpWithItsName) {
  SetToken("large", "t");
  Result<Bundle> bundle = NewDriver(ctx_, options_, MakeDeps());
  ASSERT_FALSE(bundle.ok());
  EXPECT_EQ(bundle.error().Message(), "no tokens set for runner resource class: \"small\"");

  Deps failing = MakeDeps();
  failing.connect = [](const std::string&) -> Result<k8s::Connection> {
    return Error::New("cannot create clients: unable to find in-cluster configuration: x");
  };
  EXPECT_EQ(NewDriver(ctx_, options_, failing).error().Message(),
            "cannot create clients: unable to find in-cluster configuration: x");
}

// With GC on there is one service, and no gateway client is built while SSH reruns are off, even
// though a gateway name is set. Turning SSH on builds exactly one client, and that client's error
// comes back wrapped.
TEST_F(DriverTest, GarbageCollectionAndSSHRerunsFollowTheirSwitches) {
  SetToken("small", "a");
  SetToken("large", "b");
  options_.gc_enabled = true;
  options_.gc_interval = std::chrono::minutes(3);
  options_.ssh_gateway_name = "gw";  // ignored while SSH reruns are off
  Result<Bundle> bundle = NewDriver(ctx_, options_, MakeDeps());
  ASSERT_TRUE(bundle.ok());
  EXPECT_EQ(bundle->services.size(), 1u);
  EXPECT_EQ(gateway_clients_, 0);

  options_.ssh_enabled = true;
  EXPECT_TRUE(NewDriver(ctx_, options_, MakeDeps()).ok());
  EXPECT_EQ(gateway_clients_, 1);
  gateway_result_ = Error::New("bad CA");
  EXPECT_EQ(NewDriver(ctx_, options_, MakeDeps()).error().Message(),
            "failed to set up SSH reruns: bad CA");
}

// The os and arch stay linux/amd64 while the server reports linux/arm64. The server's version
// fills "version" and its platform fills "virtualization". Because api_->version is changed after
// NewDriver, the second result shows that Platform asks the server again and falls back to
// "unknown" for both fields when the call fails.
TEST_F(DriverTest, ThePlatformIsTheClustersOrUnknown) {
  SetToken("small", "a");
  SetToken("large", "b");
  Result<Bundle> bundle = NewDriver(ctx_, options_, MakeDeps());
  ASSERT_TRUE(bundle.ok());
  runner::Platform p = bundle->driver->Platform();
  EXPECT_EQ(p.String(),
            "Kubernetes-Runner (os: linux; arch: amd64; version: v1.31.4; virtualization: "
            "linux/arm64)");
  api_->version = Error::New("connection refused");
  EXPECT_EQ(bundle->driver->Platform().String(),
            "Kubernetes-Runner (os: linux; arch: amd64; version: unknown; virtualization: "
            "unknown)");
  EXPECT_EQ(bundle->driver->SupportedPlatforms(),
            (std::map<std::string, std::vector<std::string>>{{"linux", {"amd64", "arm64"}}}));
}

}  // namespace
}  // namespace quillbay::driver::kubernetes
