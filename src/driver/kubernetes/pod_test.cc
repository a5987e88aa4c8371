/*
 * Tests how the Kubernetes driver builds and creates a task's secret and pod. Covered pieces are
 * the object name and labels taken from the task record, label sanitising, and mapping job
 * containers onto the pod template's first container. Also covered are the primary container's
 * liveness probe and pre-stop hook, the logging sidecar, and the task secret with its registry
 * credentials. FakeAPI records each Create request, answers scripted errors and Get results in
 * order, and stamps a uid on what it stores. Retries and waits run against a SimulatedClock:
 * Background runs the create on its own thread while the test advances the clock.
 */
#include "driver/kubernetes/pod.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "driver/kubernetes/driver.h"
#include "kube/schema.h"
#include "kube/status.h"

namespace quillbay::driver::kubernetes {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The tests expect this token in the secret's stringData and nowhere in the created pod's JSON.
constexpr const char* kToken = "task-token-clear";

// Remembers every object created; answers the scripted errors first, then stores the object
// with a uid, as the API server does.
class FakeAPI final : public k8s::API {
 public:
  // One Create call as the caller sent it: the resource's plural, the namespace and the request
  // object, without the uid the fake adds to its answer.
  struct Created {
    std::string plural;
    std::string ns;
    json object;
  };

  // Queues err `times` times. Each later Create pops one after recording the call, so a failed
  // attempt still shows up in created().
  void FailNext(Error err, int times = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) failures_.push_back(err);
  }
  // Returns a copy taken under the lock, so a test can inspect it while a background thread keeps
  // calling Create.
  std::vector<Created> created() {
    std::lock_guard lock(mu_);
    return created_;
  }
  // Blocks (in real time) until n calls of Create were made; false after 10 seconds.
  bool AwaitCreates(size_t n) {
    // The predicate form returns at once if n calls were already made and also survives spurious
    // wakeups.
    std::unique_lock lock(mu_);
    return created_changed_.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return created_.size() >= n; });
  }

  // Records and notifies before deciding the answer, so AwaitCreates also sees attempts that end
  // in a scripted error.
  Result<json> Create(const Context&, const k8s::Resource& res, const std::string& ns,
                      const json& obj) override {
    std::lock_guard lock(mu_);
    created_.push_back({res.plural, ns, obj});
    created_changed_.notify_all();
    if (!failures_.empty()) {
      Error err = failures_.front();
      failures_.pop_front();
      return err;
    }
    json stored = obj;
    // The uid counts every call, failed ones included. A secret created first and a pod second get
    // "uid-1" and "uid-2", as the CreatePod test expects.
    stored["metadata"]["uid"] = "uid-" + std::to_string(created_.size());
    return stored;
  }
  Result<k8s::ServerVersion> GetServerVersion(const Context&) override {
    return Error::New("unused");
  }
  // The answers of the next calls of Get, in order; "unused" after them.
  void AnswerGets(std::vector<Result<json>> answers) {
    std::lock_guard lock(mu_);
    for (Result<json>& a : answers) gets_.push_back(std::move(a));
  }
  Result<json> Get(const Context&, const k8s::Resource&, const std::string&,
                   const std::string&) override {
    std::lock_guard lock(mu_);
    // With no scripted answer left, Get fails, so a test that scripts too few answers gets an
    // error instead of a stale object.
    if (gets_.empty()) return Error::New("unused");
    Result<json> answer = gets_.front();
    gets_.pop_front();
    return answer;
  }
  Error Delete(const Context&, const k8s::Resource&, const std::string&, const std::string&,
               const k8s::DeleteOptions&) override {
    return Error::New("unused");
  }
  Result<json> List(const Context&, const k8s::Resource&, const std::string&,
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
  std::deque<Error> failures_;     // guarded by mu_
  std::deque<Result<json>> gets_;  // guarded by mu_
  std::vector<Created> created_;   // guarded by mu_
  // Notified on every Create so that AwaitCreates can wake up and recheck the count.
  std::condition_variable created_changed_;
};

// A 429 Status. The retry tests rely on k8s::IsRetriable treating it as retriable.
Error TooManyRequests() {
  return k8s::ErrorFromResponse(
      429, R"({"kind":"Status","status":"Failure","reason":"TooManyRequests","code":429})",
      "POST /api/v1/namespaces/ci/x");
}

// A 403 whose message "nope" ends up after the driver's prefix in the create errors. It is
// expected to end the create without a retry.
Error Forbidden() {
  return k8s::ErrorFromResponse(
      403,
      R"({"kind":"Status","status":"Failure","reason":"Forbidden","code":403,"message":"nope"})",
      "POST /api/v1/namespaces/ci/x");
}

// The doubled braces are fmt escapes for literal JSON braces. The message is the object name
// followed by the reason, so an AlreadyExists conflict yields errors ending in "qbyta-job-2-alloc
// AlreadyExists".
Error StatusReason(int code, const char* reason, const char* method) {
  return k8s::ErrorFromResponse(
      code,
      fmt::format(R"({{"kind":"Status","status":"Failure","reason":"{}","code":{},)"
                  R"("message":"qbyta-job-2-alloc {}"}})",
                  reason, code, reason),
      fmt::format("{} /api/v1/namespaces/ci/x", method));
}

// The first container carries every field the mapper keeps, replaces or drops. The second, named
// "dropped", must never reach the pod. The "app.kubernetes.io/name" label is expected to be
// overwritten by the driver's own label while "team" survives.
json PodTemplate() {
  return json::parse(R"({
    "metadata": {"labels": {"team": "web", "app.kubernetes.io/name": "other"}},
    "spec": {
      "serviceAccountName": "tasks",
      "imagePullSecrets": [{"name": "regcred"}],
      "volumes": [{"name": "cache", "emptyDir": {}}],
      "containers": [{
        "command": ["sleep"], "args": ["1"], "workingDir": "/tmpl",
        "env": [{"name": "FROM_TEMPLATE", "value": "1"}],
        "envFrom": [{"configMapRef": {"name": "cfg"}}],
        "resources": {"limits": {"memory": "1Gi"}},
        "volumeMounts": [{"name": "cache", "mountPath": "/cache"}],
        "ports": [{"name": "metrics", "containerPort": 9100}],
        "readinessProbe": {"exec": {"command": ["true"]}},
        "livenessProbe": {"failureThreshold": 10},
        "lifecycle": {"postStart": {"exec": {"command": ["echo", "hi"]}}},
        "securityContext": {"runAsNonRoot": true}
      }, {"name": "dropped", "image": "never-used"}]
    }})");
}

job::ContainerConfig JobContainer(std::string image, std::vector<std::string> entrypoint = {}) {
  job::ContainerConfig c;
  c.image = std::move(image);
  c.entrypoint = std::move(entrypoint);
  return c;
}

job::AuthConfig Auth(std::string address, std::string user, std::string password) {
  job::AuthConfig a;
  a.server_address = std::move(address);
  a.username = std::move(user);
  a.password = secret::String(std::move(password));
  return a;
}

// A null api suits tests that only build objects. The clock is replaced only when one is given.
// The tests expect job "JOB", index 2 and allocation "Alloc" to give the object name
// "qbyta-job-2-alloc".
TaskRecord Record(std::shared_ptr<k8s::API> api = nullptr, Clock* clock = nullptr) {
  TaskRecord t;
  t.client = std::move(api);
  if (clock != nullptr) t.clock = clock;
  t.namespace_name = "ci";
  t.pod_config = PodTemplate();
  t.logging_image = "logger:1";
  t.logging_secret = "logging-sa-token";
  t.tc.job_id = "JOB";
  t.tc.index = 2;
  t.tc.claim.allocation = "Alloc";
  t.tc.claim.resource_class = "my org/small";
  t.tc.claim.agent_version = "1.2.3-RC";
  t.tc.claim.task_token = secret::String(kToken);
  t.tc.built_in_env = {{"BUILD_NUM", "42"}, {"PIPELINE_ID", "p/7"}};
  t.tc.job.containers = {JobContainer("app:1")};
  return t;
}

// Validates against the named schema strictly and prints the whole value on failure, so an
// unexpected field is easy to spot.
void ExpectValid(const json& value, const char* type) {
  Error err = k8s::ValidateStrict(value, type);
  EXPECT_TRUE(err.ok()) << type << ": " << err.Message() << "\n" << value.dump(2);
}

TEST(TaskObjects, NameAndLabels) {
  TaskRecord t = Record();
  EXPECT_EQ(ObjectName(t), "qbyta-job-2-alloc");

  // "my org/small" becomes "my__org__small" because each disallowed character turns into "__". The
  // variable BUILD_NUM gives the key suffix "build-num", and its value "p/7" is sanitised the same
  // way to "p__7".
  std::map<std::string, std::string> want = {
      {"app.kubernetes.io/managed-by", "quillbay-kube-runner"},
      {"app.kubernetes.io/name", "quillbay-task-agent"},
      {"app.kubernetes.io/instance", "quillbay-task-agent-job-2-alloc"},
      {"app.kubernetes.io/version", "1.2.3-RC"},
      {"quillbay.io/resource-class", "my__org__small"},
      {"quillbay.io/build-num", "42"},
      {"quillbay.io/pipeline-id", "p__7"},
  };
  // Labels holds only the driver's labels, not the template's.
  EXPECT_EQ(Labels(t, kPodAppName), want);
  EXPECT_EQ(Labels(t, kSecretAppName).at("app.kubernetes.io/instance"),
            "quillbay-task-secret-job-2-alloc");
}

TEST(TaskObjects, BuiltInVariableLabelKeys) {
  // name -> label key after the prefix; "" when the variable gives no label.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"BUILD_NUM", "build-num"},
      {"_LEADING__", "leading"},  // a key must begin and end with a letter or digit
      {std::string(70, 'A'), std::string(63, 'a')},
      {std::string(62, 'A') + "_B", std::string(62, 'a')},
      {"A/B", ""},
      {"__", ""},
  };
  // Five labels are always present (managed-by, name, instance, version, resource-class), plus one
  // per variable that yields a usable key. For 62 'A's plus "_B", the lowercased key is 64
  // characters, is cut to 63 ending in "-", and is trimmed to 62 'a's.
  for (const auto& [variable, key] : cases) {
    TaskRecord t = Record();
    t.tc.built_in_env = {{variable, "v"}};
    std::map<std::string, std::string> labels = Labels(t, kPodAppName);
    EXPECT_EQ(labels.size(), key.empty() ? 5U : 6U) << variable;
    if (!key.empty()) {
      EXPECT_EQ(labels["quillbay.io/" + key], "v") << variable;
    }
  }
}

TEST(TaskObjects, SanitisedLabelValues) {
  // The 62 'a's plus "/b" case becomes 62 'a's plus "__b", 65 characters. The cut to 63 leaves a
  // trailing "_", which is trimmed. The two-byte character and the invalid byte each give one
  // "__".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"my org/small", "my__org__small"},
      {"--x--", "x"},
      {std::string(70, 'a'), std::string(63, 'a')},
      {"*****", ""},
      {"", ""},
      {"a\xc3\xa9z", "a__z"},  // one "__" per character, not per byte
      {"a\xffz", "a__z"},
      {std::string(62, 'a') + "/b", std::string(62, 'a')},  // cut inside "__", then trimmed
      {"v1.2_3-x", "v1.2_3-x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitiseLabelValue(in), want) << in;
}

TEST(MapContainers, OneContainerPerJobContainerOnTheTemplate) {
  job::ContainerConfig primary = JobContainer("app:1");
  primary.command = {"-c", "make"};
  primary.working_dir = "/src";
  primary.environment = {{"B", "2"}, {"A", "1"}};
  job::ContainerConfig service = JobContainer("postgres:16");  // no entrypoint
  job::ContainerConfig tool = JobContainer("tool:1", {"/entry", "x"});
  // The pod template's first container is the base for every job container.
  const json tmpl = Record().pod_config["spec"]["containers"][0];

  // The pidfile path is passed through into the primary container's liveness probe and pre-stop
  // hook.
  json got = MapContainers({primary, service, tool}, tmpl, "$HOME/.local/run/quillbay-agent.pid");
  ASSERT_EQ(got.size(), 3U);
  for (const json& c : got) ExpectValid(c, "V1Container");
  EXPECT_EQ(got[0]["name"], "primary");
  EXPECT_EQ(got[1]["name"], "secondary-1");
  EXPECT_EQ(got[2]["name"], "secondary-2");

  EXPECT_EQ(got[0]["image"], "app:1");
  // With no entrypoint, the primary runs /bin/sh and the job's command becomes its args.
  EXPECT_EQ(got[0]["command"], json({"/bin/sh"}));
  EXPECT_EQ(got[0]["args"], json({"-c", "make"}));
  EXPECT_EQ(got[0]["workingDir"], "/src");
  // The template's env comes first, then the job environment sorted by name, so B then A becomes A
  // then B.
  EXPECT_EQ(got[0]["env"], json::parse(R"([{"name":"FROM_TEMPLATE","value":"1"},
      {"name":"A","value":"1"},{"name":"B","value":"2"}])"));
  EXPECT_TRUE(got[0].contains("livenessProbe"));
  EXPECT_TRUE(got[0]["lifecycle"].contains("preStop"));

  // The service runs its image's own entrypoint; the template's command, args and working
  // directory are gone.
  EXPECT_FALSE(got[1].contains("command"));
  EXPECT_FALSE(got[1].contains("args"));
  EXPECT_FALSE(got[1].contains("workingDir"));
  // A secondary with an entrypoint gets it as the command, replacing the template's command.
  EXPECT_EQ(got[2]["command"], json({"/entry", "x"}));

  // Every mapped container gets pull policy Always plus stdin and tty, and copies these template
  // fields unchanged.
  for (const json& c : got) {
    SCOPED_TRACE(c["name"].dump());
    EXPECT_EQ(c["imagePullPolicy"], "Always");
    EXPECT_EQ(c["stdin"], true);
    EXPECT_EQ(c["tty"], true);
    for (const char* kept :
         {"resources", "volumeMounts", "ports", "readinessProbe", "securityContext", "envFrom"}) {
      EXPECT_EQ(c[kept], tmpl[kept]) << kept;
    }
  }
  // The probe, hook and job environment apply to the primary only. Secondaries drop the template's
  // liveness probe and lifecycle and keep only the template env.
  for (const json& c : {got[1], got[2]}) {
    EXPECT_FALSE(c.contains("livenessProbe"));
    EXPECT_FALSE(c.contains("lifecycle"));
    EXPECT_EQ(c["env"], tmpl["env"]);
  }
}

// A pull policy set on the template is kept instead of Always. An empty job list gives an empty
// array rather than null.
TEST(MapContainers, PullPolicyAndNoContainers) {
  json tmpl = {{"imagePullPolicy", "IfNotPresent"}};
  json got = MapContainers({JobContainer("a")}, tmpl, "p");
  EXPECT_EQ(got[0]["imagePullPolicy"], "IfNotPresent");
  EXPECT_EQ(MapContainers({}, tmpl, "p"), json::array());
}

TEST(ConfigurePrimary, TemplateFieldsWinOverTheDefaults) {
  // The probe reads the agent's pid from the pidfile, falling back to pidof, and checks it with
  // kill -0. A failure exits 1 with the error on stderr, which fails the probe.
  const std::string probe_script =
      R"(err=$({ kill -0 $(cat "$HOME/.local/run/quillbay-agent.pid" || pidof -s "quillbay-agent"); } 2>&1) || { echo "Task agent appears not running: $err" >&2; exit 1; })";
  // The hook sends signal 15 to the agent and writes a note to PID 1's stdout. The final "|| true"
  // makes the hook itself always succeed.
  const std::string pre_stop_script =
      R"({ kill -15 $(cat "$HOME/.local/run/quillbay-agent.pid" || pidof -s "quillbay-agent") > /dev/null 2>&1 && echo 'PreStop hook: task agent stopped - task may be canceled' || echo 'PreStop hook: task agent appears never started or already stopped'; } > /proc/1/fd/1 2>/dev/null || true)";
  const json exec_probe = {{"command", {"/bin/sh", "-c", probe_script}}};
  const json pre_stop = {{"exec", {{"command", {"/bin/sh", "-c", pre_stop_script}}}}};
  const json http_get = {{"path", "/healthz"}, {"port", 8080}};
  const json post_start = {{"exec", {{"command", {"echo", "hi"}}}}};
  const json own_pre_stop = {{"exec", {{"command", {"stop"}}}}};

  struct Case {
    const char* name;
    json container;
    json want_probe;
    json want_lifecycle;
  };
  // Template probe fields override the defaults one by one, and a null periodSeconds falls back to
  // 30. A template handler such as httpGet replaces the exec handler. An explicit
  // initialDelaySeconds of 0 is kept rather than treated as unset. A template postStart stays
  // beside the default preStop, and a template preStop replaces it.
  const std::vector<Case> cases = {
      {"defaults",
       json::object(),
       {{"exec", exec_probe},
        {"initialDelaySeconds", 150},
        {"timeoutSeconds", 15},
        {"periodSeconds", 30},
        {"successThreshold", 1},
        {"failureThreshold", 5}},
       {{"preStop", pre_stop}}},
      {"failure threshold only",
       {{"livenessProbe", {{"failureThreshold", 10}, {"periodSeconds", nullptr}}}},
       {{"exec", exec_probe},
        {"initialDelaySeconds", 150},
        {"timeoutSeconds", 15},
        {"periodSeconds", 30},
        {"successThreshold", 1},
        {"failureThreshold", 10}},
       {{"preStop", pre_stop}}},
      {"own handler replaces the exec handler",
       {{"livenessProbe", {{"httpGet", http_get}, {"initialDelaySeconds", 0}}}},
       {{"httpGet", http_get},
        {"initialDelaySeconds", 0},
        {"timeoutSeconds", 15},
        {"periodSeconds", 30},
        {"successThreshold", 1},
        {"failureThreshold", 5}},
       {{"preStop", pre_stop}}},
      {"post-start hook kept",
       {{"lifecycle", {{"postStart", post_start}}}},
       nullptr,
       {{"preStop", pre_stop}, {"postStart", post_start}}},
      {"own pre-stop hook wins",
       {{"lifecycle", {{"preStop", own_pre_stop}}}},
       nullptr,
       {{"preStop", own_pre_stop}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json container = c.container;
    container["name"] = "primary";
    ConfigurePrimary(container, "$HOME/.local/run/quillbay-agent.pid");
    ExpectValid(container, "V1Container");
    // A null want_probe means the case does not check the probe.
    if (!c.want_probe.is_null()) {
      EXPECT_EQ(container["livenessProbe"], c.want_probe);
    }
    EXPECT_EQ(container["lifecycle"], c.want_lifecycle);
  }
}

TEST(LoggingContainer, OnlyWhatTheLoggerNeeds) {
  const json tmpl = Record().pod_config["spec"]["containers"][0];
  // The arguments are image, runner API, template, allocation, namespace, pod name and secret
  // name. Here the last two are the same object name.
  json c = LoggingContainer("logger:1", "https://runner.example", tmpl, "Alloc", "ci",
                            "qbyta-job-2-alloc", "qbyta-job-2-alloc");
  ExpectValid(c, "V1Container");
  EXPECT_EQ(c["name"], "logging");
  EXPECT_EQ(c["image"], "logger:1");
  EXPECT_EQ(c["imagePullPolicy"], "Always");
  for (const char* gone : {"command", "args", "workingDir", "livenessProbe", "lifecycle"}) {
    EXPECT_FALSE(c.contains(gone)) << gone;
  }
  // The token is read from the task secret through a non-optional secretKeyRef and never appears
  // as a literal value.
  EXPECT_EQ(c["env"], json::parse(R"([
      {"name": "RUNNER_API", "value": "https://runner.example"},
      {"name": "TASK_ALLOCATION", "value": "Alloc"},
      {"name": "TASK_TOKEN", "valueFrom": {"secretKeyRef":
          {"name": "qbyta-job-2-alloc", "key": "TASK_TOKEN", "optional": false}}},
      {"name": "KUBE_NAMESPACE", "value": "ci"},
      {"name": "KUBE_TASK_POD", "value": "qbyta-job-2-alloc"}])"));
  // The logging service account token volume is mounted read-only at the standard service account
  // path, replacing the template's mounts.
  EXPECT_EQ(c["volumeMounts"], json::parse(R"([{"name": "logging-service-account-token",
      "mountPath": "/var/run/secrets/kubernetes.io/serviceaccount", "readOnly": true}])"));
  // Fixed small requests and limits replace the template's memory limit.
  EXPECT_EQ(c["resources"], json::parse(R"({"requests": {"cpu": "50m", "memory": "64Mi"},
      "limits": {"cpu": "100m", "memory": "128Mi"}})"));
  // Only the security context and readiness probe are carried over from the template.
  EXPECT_EQ(c["securityContext"], tmpl["securityContext"]);
  EXPECT_EQ(c["readinessProbe"], tmpl["readinessProbe"]);
}

TEST(MapTaskSecret, TokenAndRegistryCredentials) {
  job::ContainerConfig first = JobContainer("a");
  first.auth = Auth("reg.io", "old", "old-pass");
  job::ContainerConfig later = JobContainer("b");
  later.auth = Auth("reg.io", "new", "new-pass");
  later.auth->email = "ci@example.com";
  job::ContainerConfig precomputed = JobContainer("c");
  precomputed.auth = job::AuthConfig{};
  precomputed.auth->server_address = "pre.io";
  precomputed.auth->auth = secret::String("dXNlcjpwYXNz");  // never used
  job::ContainerConfig hub = JobContainer("d");
  // An empty server address is still a valid key in the auths map.
  hub.auth = Auth("", "u", "p");

  struct Case {
    const char* name;
    std::vector<job::ContainerConfig> containers;
    std::string docker_config;  // empty: an Opaque secret
  };
  // For the same address, the later container's credentials replace the earlier one's. Email
  // appears only when set. Addresses come out sorted, so "" precedes "reg.io". For precomputed,
  // the expected auth does not match the one given, in line with the comment on that field.
  const std::vector<Case> cases = {
      {"no credentials", {JobContainer("a"), JobContainer("b")}, ""},
      {"later container wins",
       {first, later},
       R"({"auths":{"reg.io":{"username":"new","password":"new-pass","email":"ci@example.com","auth":"bmV3Om5ldy1wYXNz"}}})"},
      {"precomputed auth only", {precomputed}, R"({"auths":{"pre.io":{"auth":"Og=="}}})"},
      {"addresses sorted",
       {first, hub},
       R"({"auths":{"":{"username":"u","password":"p","auth":"dTpw"},"reg.io":{"username":"old","password":"old-pass","auth":"b2xkOm9sZC1wYXNz"}}})"},
  };
  const std::map<std::string, std::string> labels = {{"app.kubernetes.io/name", "x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json> s =
        MapTaskSecret("qbyta-job-2-alloc", "ci", secret::String(kToken), labels, c.containers);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ExpectValid(*s, "V1Secret");
    EXPECT_EQ((*s)["metadata"], json::parse(R"({"name": "qbyta-job-2-alloc", "namespace": "ci",
        "labels": {"app.kubernetes.io/name": "x"}})"));
    EXPECT_EQ((*s)["immutable"], true);
    EXPECT_EQ((*s)["stringData"], json({{"TASK_TOKEN", kToken}}));
    // Without credentials the secret is Opaque with no data. With credentials it is of type
    // dockerconfigjson and holds a single base64-encoded ".dockerconfigjson" key.
    if (c.docker_config.empty()) {
      EXPECT_EQ((*s)["type"], "Opaque");
      EXPECT_FALSE(s->contains("data"));
    } else {
      EXPECT_EQ((*s)["type"], "kubernetes.io/dockerconfigjson");
      ASSERT_EQ((*s)["data"].size(), 1U);
      EXPECT_EQ(Base64Decode((*s)["data"][".dockerconfigjson"].get<std::string>()).value(),
                c.docker_config);
    }
  }
}

TEST(MapTaskSecret, CredentialsThatCannotBeEncoded) {
  job::ContainerConfig c = JobContainer("a");
  // The invalid byte in the password makes JSON serialisation fail, which is expected to surface
  // as a mapping error rather than a malformed secret.
  c.auth = Auth("reg.io", "u", "pass\xff-word");
  Result<json> s = MapTaskSecret("n", "ci", secret::String(kToken), {}, {c});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "error mapping task config to secret: error serializing docker config json");
}

// Runs fn on a thread of its own; on destruction lets every wait pass so that fn returns even
// after a failed assertion.
class Background {
 public:
  // The thread starts inside the constructor, so fn runs while the test body goes on. done_ is
  // declared before thread_ and is therefore initialised before the thread can write it.
  Background(SimulatedClock& clock, std::function<void()> fn)
      : clock_(clock), thread_([this, fn = std::move(fn)] {
          fn();
          done_ = true;
        }) {}
  // Advancing the clock an hour at a time fires any pending timer, so fn cannot stay blocked on a
  // simulated wait and join always returns.
  ~Background() {
    while (!done_) {
      clock_.Advance(std::chrono::hours(1));
      std::this_thread::yield();
    }
    thread_.join();
  }

 private:
  SimulatedClock& clock_;
  // Atomic because the thread writes it while the destructor polls it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Lets each wait pass after the first attempt, checking that each retry comes no earlier than
// its wait and no later than the wait plus 10 %.
void LetWaitsPass(SimulatedClock& clock, FakeAPI& api, const std::vector<Duration>& waits) {
  for (size_t i = 0; i < waits.size(); ++i) {
    const Duration wait = waits[i];
    // Waits until the code under test has armed a timer, so the clock is not advanced before the
    // wait starts.
    ASSERT_TRUE(clock.AwaitTimers(1));
    // One nanosecond short of the wait, no retry may have happened yet: there is still one create
    // per completed attempt.
    clock.Advance(wait - nanoseconds(1));
    ASSERT_EQ(api.created().size(), i + 1) << "retried before " << wait.count() << "ns";
    // This brings the total advance to wait plus 10 %. For 10 ms that is 9.999999 ms, then 1 ms
    // plus 1 ns, giving 11 ms.
    clock.Advance(wait / 10 + nanoseconds(1));
    // The retry happens on the background thread, so the test waits for it in real time.
    ASSERT_TRUE(api.AwaitCreates(i + 2)) << "no retry by " << wait.count() << "ns + 10%";
  }
}

TEST(CreateObjects, RetriableErrorsAreRetriedOnTheStandardSchedule) {
  struct Case {
    const char* name;
    bool pod;  // else the secret
    int failures;
    std::string error;  // empty: created
  };
  const std::vector<Case> cases = {
      {"secret after three failures", false, 3, ""},
      {"secret never", false, 4, "error creating task secret \"qbyta-job-2-alloc\": "},
      {"pod after three failures", true, 3, ""},
      {"pod never", true, 4, "error creating task pod: "},
  };
  // Each wait is five times the previous one. With 3 failures the fourth create succeeds. With 4
  // failures the fourth attempt also fails and the create gives up, so both cases make four
  // creates.
  const std::vector<Duration> waits = {milliseconds(10), milliseconds(50), milliseconds(250)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = std::make_shared<FakeAPI>();
    api->FailNext(TooManyRequests(), c.failures);
    SimulatedClock clock;
    TaskRecord t = Record(api, &clock);
    Error err;
    {
      Background run(clock, [&] {
        err = c.pod ? CreatePod(Context::Background(), t, json::array({json::object()}))
                    : CreateSecret(Context::Background(), t);
      });
      // Runs inside the scope so that the Background destructor joins the thread before err is
      // read.
      LetWaitsPass(clock, *api, waits);
    }
    EXPECT_EQ(api->created().size(), 4U);
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << err.Message();
      EXPECT_TRUE(c.pod ? t.pod.has_value() : t.secret.has_value());
    } else {
      // rfind at position 0 checks that the message starts with the expected prefix.
      EXPECT_EQ(err.Message().rfind(c.error, 0), 0U) << err.Message();
      EXPECT_TRUE(k8s::IsRetriable(err));  // the API error stays reachable
      EXPECT_FALSE(t.pod.has_value() || t.secret.has_value());
    }
  }
}

TEST(CreateObjects, OtherErrorsEndAtOnce) {
  for (bool pod : {false, true}) {
    SCOPED_TRACE(pod ? "pod" : "secret");
    auto api = std::make_shared<FakeAPI>();
    api->FailNext(Forbidden());
    SimulatedClock clock;  // never advanced: a wait would hang the test
    TaskRecord t = Record(api, &clock);
    // With credentials, a successful secret would add a pull secret to pod_config. The check at
    // the end shows that a failed create adds none.
    t.tc.job.containers[0].auth = Auth("reg.io", "u", "p");
    Error err = pod ? CreatePod(Context::Background(), t, json::array({json::object()}))
                    : CreateSecret(Context::Background(), t);
    EXPECT_EQ(err.Message(), pod ? "error creating task pod: nope"
                                 : "error creating task secret \"qbyta-job-2-alloc\": nope");
    EXPECT_EQ(api->created().size(), 1U);
    EXPECT_FALSE(t.pod.has_value() || t.secret.has_value());
    EXPECT_EQ(t.pod_config, PodTemplate());  // no pull secret for a secret that is not there
  }
}

// A task handed back and claimed again finds the objects of its first attempt while their
// deletion runs: the create waits for them instead of failing with AlreadyExists.
TEST(CreateObjects, AnEarlierAttemptsObjectIsWaitedForOnlyWhileItIsDeleted) {
  const json deleting = {{"metadata", {{"deletionTimestamp", "2026-12-17T13:15:42Z"}}}};
  const json live = {{"metadata", {{"name", "qbyta-job-2-alloc"}}}};
  const Error not_found = StatusReason(404, "NotFound", "GET");
  struct Case {
    const char* name;
    int conflicts;                   // creates answered AlreadyExists
    std::vector<Result<json>> gets;  // after each of them
    Duration wait;                   // the clock's step at the one wait; zero: no wait
    size_t creates;
    std::string error;  // the end of the error; empty: created
  };
  // "deleted while waiting": the first look finds a deletionTimestamp, waits 250 ms, conflicts
  // again, finds the object gone and creates it on the third try. "still deleted after the limit":
  // one 2-minute wait, a second conflict and a second deleting answer end the create with the
  // limit named in the error. A live object, or a failed look, ends the create at once with the
  // conflict.
  const Case cases[] = {
      {"deleted while waiting", 2, {deleting, not_found}, milliseconds(250), 3, ""},
      {"gone before the look", 1, {not_found}, Duration::zero(), 2, ""},
      {"not being deleted", 1, {live}, Duration::zero(), 1, ": qbyta-job-2-alloc AlreadyExists"},
      {"still deleted after the limit",
       2,
       {deleting, deleting},
       std::chrono::minutes(2),
       2,
       ": still being deleted after 2m0s: qbyta-job-2-alloc AlreadyExists"},
      {"look fails", 1, {Forbidden()}, Duration::zero(), 1, ": qbyta-job-2-alloc AlreadyExists"},
  };
  for (const Case& c : cases) {
    for (bool pod : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (pod ? " (pod)" : " (secret)"));
      auto api = std::make_shared<FakeAPI>();
      api->FailNext(StatusReason(409, "AlreadyExists", "POST"), c.conflicts);
      api->AnswerGets(c.gets);
      SimulatedClock clock;
      TaskRecord t = Record(api, &clock);
      Error err;
      {
        Background run(clock, [&] {
          err = pod ? CreatePod(Context::Background(), t, json::array({json::object()}))
                    : CreateSecret(Context::Background(), t);
        });
        // One nanosecond before the wait ends there must still be only the first create. The last
        // nanosecond must bring the second one.
        if (c.wait > Duration::zero()) {
          ASSERT_TRUE(clock.AwaitTimers(1));
          clock.Advance(c.wait - nanoseconds(1));
          ASSERT_EQ(api->created().size(), 1U) << "looked again before the wait was over";
          clock.Advance(nanoseconds(1));
          ASSERT_TRUE(api->AwaitCreates(2));
        }
      }
      EXPECT_EQ(api->created().size(), c.creates);
      if (c.error.empty()) {
        EXPECT_TRUE(err.ok()) << err.Message();
        EXPECT_TRUE(pod ? t.pod.has_value() : t.secret.has_value());
      } else {
        const std::string text = err.Message();
        // Checks that the message ends with the expected text.
        EXPECT_TRUE(text.size() >= c.error.size() &&
                    text.compare(text.size() - c.error.size(), c.error.size(), c.error) == 0)
            << text;
        EXPECT_FALSE(t.pod.has_value() || t.secret.has_value());
      }
    }
  }
}

TEST(CreateSecret, CredentialsBecomeThePodsPullSecret) {
  for (bool with_auth : {false, true}) {
    SCOPED_TRACE(with_auth ? "credentials" : "none");
    auto api = std::make_shared<FakeAPI>();
    TaskRecord t = Record(api);
    if (with_auth) t.tc.job.containers[0].auth = Auth("reg.io", "u", "p");
    ASSERT_TRUE(CreateSecret(Context::Background(), t).ok());

    const std::vector<FakeAPI::Created> all = api->created();
    ASSERT_EQ(all.size(), 1U);
    const FakeAPI::Created& made = all[0];
    EXPECT_EQ(made.plural, "secrets");
    EXPECT_EQ(made.ns, "ci");
    ExpectValid(made.object, "V1Secret");
    // The secret carries the labels built for the secret app name, not the pod's.
    EXPECT_EQ(made.object["metadata"]["labels"], json(Labels(t, kSecretAppName)));
    EXPECT_EQ(made.object["stringData"]["TASK_TOKEN"], kToken);
    ASSERT_TRUE(t.secret.has_value());
    // t.secret keeps the object the API returned, with its uid.
    EXPECT_EQ((*t.secret)["metadata"]["uid"], "uid-1");  // the created object, not the request

    // The template's own pull secret stays first. The task secret is appended only when some
    // container has credentials.
    json want_pull = {{{"name", "regcred"}}};
    if (with_auth) want_pull.push_back({{"name", "qbyta-job-2-alloc"}});
    EXPECT_EQ(t.pod_config["spec"]["imagePullSecrets"], want_pull);
  }
}

TEST(CreatePod, TemplateContainersAndOptions) {
  struct Case {
    const char* name;
    int job_containers;
    std::string logging_secret;
    bool ssh;       // the task asked for SSH
    bool reruns;    // the driver has SSH reruns
    bool reserved;  // a port was reserved
    std::string shared_volume;
    bool want_logging_volume;
    bool want_ssh_port;
  };
  // The logging volume is expected only with more than one job container and a logging secret set.
  // The SSH port is expected only when the task asks for SSH, reruns are configured and a port was
  // reserved.
  const std::vector<Case> cases = {
      {"one container", 1, "logging-sa-token", false, false, false, "", false, false},
      {"services with logging", 3, "logging-sa-token", false, false, false, "", true, false},
      {"no logging secret", 3, "", false, false, false, "", false, false},
      {"ssh", 1, "", true, true, true, "", false, true},
      {"ssh asked, reruns off", 1, "", true, false, false, "", false, false},
      {"ssh without a reserved port", 1, "", true, true, false, "", false, false},
      {"shared agent volume", 2, "logging-sa-token", false, false, false, "agents", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto api = std::make_shared<FakeAPI>();
    TaskRecord t = Record(api);
    t.logging_secret = c.logging_secret;
    t.shared_task_agent_volume = c.shared_volume;
    t.tc.is_ssh_enabled = c.ssh;
    if (c.reruns) {
      t.ssh_reruns =
          std::make_shared<Reruns>(api, api, "ci", "gw", "svc", k8s::IsRetriable, Clock::Real());
    }
    if (c.reserved) t.ssh_advertise = Advertise{"203.0.113.5:2222", "ssh-2222"};
    t.tc.job.containers.assign(c.job_containers, JobContainer("app:1"));
    t.tc.job.containers[0].auth = Auth("reg.io", "u", "p");

    // The test builds the containers the same way the driver does, appending the logging container
    // whenever there are services.
    json containers = MapContainers(t.tc.job.containers, TemplateContainer(t), t.Pidfile());
    if (containers.size() > 1) {
      containers.push_back(LoggingContainer(t.logging_image, "https://runner.example",
                                            TemplateContainer(t), "Alloc", t.namespace_name,
                                            ObjectName(t), ObjectName(t)));
    }
    // The secret is created first so that its pull secret is already in pod_config. The snapshot
    // taken next shows that CreatePod leaves the template alone.
    ASSERT_TRUE(CreateSecret(Context::Background(), t).ok());
    const json pod_config = t.pod_config;
    ASSERT_TRUE(CreatePod(Context::Background(), t, containers).ok());

    const std::vector<FakeAPI::Created> all = api->created();
    ASSERT_EQ(all.size(), 2U);
    const FakeAPI::Created& made = all[1];
    const json& pod = made.object;
    EXPECT_EQ(made.plural, "pods");
    EXPECT_EQ(made.ns, "ci");
    ExpectValid(pod, "V1Pod");
    EXPECT_EQ(pod.dump().find(kToken), std::string::npos) << "the token belongs in the secret";
    EXPECT_FALSE(pod.contains("kind") || pod.contains("apiVersion"));
    EXPECT_EQ(pod["metadata"]["name"], "qbyta-job-2-alloc");
    EXPECT_EQ(pod["metadata"]["namespace"], "ci");
    // The driver's labels override the template's name label, while the template's team label is
    // kept.
    json want_labels = Labels(t, kPodAppName);
    want_labels["team"] = "web";
    EXPECT_EQ(pod["metadata"]["labels"], want_labels);

    const json& spec = pod["spec"];
    EXPECT_EQ(spec["restartPolicy"], "Never");
    EXPECT_EQ(spec["serviceAccountName"], "tasks");
    ASSERT_EQ(spec["containers"].size(), containers.size());
    // Starts at index 1 because CreatePod may add a port and a mount to the primary, which is
    // checked below.
    for (size_t i = 1; i < containers.size(); ++i) EXPECT_EQ(spec["containers"][i], containers[i]);
    EXPECT_EQ(spec["imagePullSecrets"],
              json::parse(R"([{"name": "regcred"}, {"name": "qbyta-job-2-alloc"}])"));

    json want_volumes = {{{"name", "cache"}, {"emptyDir", json::object()}}};
    if (c.want_logging_volume) {
      want_volumes.push_back(json::parse(R"({"name": "logging-service-account-token",
          "secret": {"secretName": "logging-sa-token", "optional": false}})"));
    }
    if (!c.shared_volume.empty()) {
      want_volumes.push_back(json::parse(R"({"name": "agents",
          "persistentVolumeClaim": {"claimName": "agents", "readOnly": true}})"));
    }
    EXPECT_EQ(spec["volumes"], want_volumes);

    json primary = containers[0];
    if (c.want_ssh_port) {
      // The port takes its name from the reserved Advertise entry, with the fixed container port
      // the test expects.
      primary["ports"].push_back({{"name", "ssh-2222"}, {"containerPort", 54782}});
    }
    if (!c.shared_volume.empty()) {
      // The shared agent volume is mounted read-only at /task-agent on the primary only.
      primary["volumeMounts"].push_back(
          {{"name", "agents"}, {"mountPath", "/task-agent"}, {"readOnly", true}});
    }
    EXPECT_EQ(spec["containers"][0], primary);

    ASSERT_TRUE(t.pod.has_value());
    // "uid-2" because the secret was the fake's first Create call.
    EXPECT_EQ((*t.pod)["metadata"]["uid"], "uid-2");
    EXPECT_EQ(t.pod_config, pod_config);  // the template is not changed by building the pod
  }
}

}  // namespace
}  // namespace quillbay::driver::kubernetes
