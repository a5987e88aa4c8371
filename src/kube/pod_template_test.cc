/*
 * Checks ReadTaskPodConfig and ReadTaskPodConfigFile. One parameterised test runs a table of
 * ConfigCase inputs through the reader and compares either the exact error text, plus the
 * SchemaError path when one is given, or the normalised pod templates dumped as JSON together with
 * Validate's message. Separate tests cover keeping the token, a large realistic template, deep
 * copies, a stream whose reads fail, and reading from a file on disk, including a missing one.
 */
#include "kube/pod_template.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <streambuf>

#include "kube/schema.h"

namespace quillbay::k8s {
namespace {

using nlohmann::json;

// Expected start of every decode error: the reader's kDecodePrefix followed by ": " before the
// cause.
constexpr char kDecode[] =
    "error parsing task pod config: error unmarshaling JSON: while decoding JSON: ";
// Expected start of every YAML conversion error; each case appends "line N: " and the reason.
constexpr char kConvert[] = "error parsing task pod config: error converting YAML to JSON: yaml: ";

// Cases are built by brace initialisation in field order, so a case that stops early leaves the
// later fields empty: an empty validate_error expects Validate to succeed and an empty path skips
// the path check.
struct ConfigCase {
  std::string name;
  std::string input;
  std::string error;           // ReadTaskPodConfig's error; empty for success
  std::string pod_templates;   // on success: JSON of {class name: pod template}, compared as text
  std::string validate_error;  // on success: TaskPodConfig::Validate's error
  std::string path;            // on a decode error: the SchemaError's Path()
};

// gtest prints a parameter with this on failure, so a report names the case instead of dumping its
// whole input.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

// Each ConfigCase becomes one run of Reads, named after its name field by the lambda at the end of
// the instantiation.
class ReadTaskPodConfigTest : public testing::TestWithParam<ConfigCase> {};

TEST_P(ReadTaskPodConfigTest, Reads) {
  const ConfigCase& c = GetParam();
  std::istringstream in(c.input);
  Result<TaskPodConfig> config = ReadTaskPodConfig(in);
  // A case with an error text is expected to fail; the rest of the test is then skipped.
  if (!c.error.empty()) {
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(config.error().Message(), c.error);
    // The path is checked only when the case gives one; some decode cases, such as YesIsNotABool,
    // check the message alone.
    if (!c.path.empty()) {
      // The wrapped error must still expose its SchemaError cause for the path to be read.
      ASSERT_NE(As<SchemaError>(config.error()), nullptr);
      EXPECT_EQ(As<SchemaError>(config.error())->Path(), c.path);
    }
    return;
  }
  ASSERT_TRUE(config.ok()) << config.error().Message();
  json got = json::object();
  // The templates are gathered into one object keyed by class name so that all of them compare in
  // a single dump.
  for (const auto& [name, rc] : config->resource_classes) got[name] = rc.pod_template;
  // Compared as text so that an integer read as a float (30 against 30.0) shows.
  EXPECT_EQ(got.dump(), json::parse(c.pod_templates).dump());
  // A successful Error has an empty message, matching cases that leave validate_error unset.
  EXPECT_EQ(config->Validate().Message(), c.validate_error);
}

// What an entry with no pod members becomes: an empty labels map and one empty container.
const char kDefaults[] = R"({"metadata":{"labels":{}},"spec":{"containers":[{}]}})";

// Labels whose aliases stand for 10^6 values in a file of a few hundred bytes.
std::string AliasBomb() {
  // Level a is ten scalars; each later line lists ten aliases to the level before, so b stands for
  // 100 scalars and f for 10^6.
  std::string out = "x: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'f'; ++c) {
    std::string prev = "*" + std::string(1, static_cast<char>(c - 1));
    out += fmt::format("{0}: &{0} [{1}", c, prev);
    for (int i = 1; i < 10; ++i) out += ", " + prev;
    out += "]\n";
  }
  // The converter visits the top-level keys in order: x costs 11 values, b 111, c 1111, d 11111
  // and e 111111, so the budget of about 100000 plus the file size runs out inside e, before
  // Decode could refuse the unknown key x.
  return out + "resourceClasses: {a: {metadata: {labels: {bomb: *f}}}}\n";
}

// The cases follow the reader's checks: documents and defaults, then scalar resolution, then
// decode errors with their paths, then conversion errors. In ScalarsFollowTheCoreSchema 0x10
// becomes 16, 1e3 becomes 1000.0 and 2E-1 becomes 0.2, while 1e, 1_000, -0x1 and no stay strings;
// the quoted "30" also stays a string, which is why QuotedIntIsAString fails against an int64
// field.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadTaskPodConfigTest,
    testing::Values(
        ConfigCase{"EmptyFile", "", "", "{}", "must set at least one resourceClass"},
        ConfigCase{"CommentsOnly", "# nothing yet\n", "", "{}",
                   "must set at least one resourceClass"},
        ConfigCase{"EmptyFirstDocument", "\n---\nresourceClasses: {a: {token: t}}\n", "", "{}",
                   "must set at least one resourceClass"},
        ConfigCase{"EmptyMap", "resourceClasses: {}\n", "", "{}",
                   "must set at least one resourceClass"},
        ConfigCase{"EmptyClassName", "resourceClasses:\n  \"\": {token: t}\n", "",
                   std::string(R"({"":)") + kDefaults + "}", "resourceClasses.name must be set"},
        ConfigCase{"NoSpecGetsOneEmptyContainer", "resourceClasses:\n  a:\n    token: t\n", "",
                   std::string(R"({"a":)") + kDefaults + "}"},
        ConfigCase{"NullEntry", "resourceClasses:\n  a:\n", "",
                   std::string(R"({"a":)") + kDefaults + "}"},
        ConfigCase{"EmptyContainersFilled", "resourceClasses:\n  a:\n    spec: {containers: []}\n",
                   "", std::string(R"({"a":)") + kDefaults + "}"},
        ConfigCase{"TwoContainersKept",
                   "resourceClasses:\n"
                   "  a:\n"
                   "    metadata: {labels: {team: x}, annotations: {note: \"1\"}}\n"
                   "    spec:\n"
                   "      containers:\n"
                   "        - {name: one, image: busybox}\n"
                   "        - {name: two, args: [\"--port\", \"8080\"]}\n",
                   "",
                   R"({"a":{"metadata":{"annotations":{"note":"1"},"labels":{"team":"x"}},
                       "spec":{"containers":[{"image":"busybox","name":"one"},
                                             {"args":["--port","8080"],"name":"two"}]}}})"},
        ConfigCase{"LabelsAddedBesideOtherMetadata",
                   "resourceClasses:\n  a:\n    metadata: {annotations: {x: y}}\n", "",
                   R"({"a":{"metadata":{"annotations":{"x":"y"},"labels":{}},
                       "spec":{"containers":[{}]}}})"},
        ConfigCase{"JsonInput",
                   R"({"resourceClasses": {"b": {"token": "t", "spec": {"hostNetwork": true,
                       "containers": [{"name": "c"}]}}}})",
                   "",
                   R"({"b":{"metadata":{"labels":{}},
                       "spec":{"containers":[{"name":"c"}],"hostNetwork":true}}})"},
        ConfigCase{"SecondDocumentIgnored",
                   "resourceClasses:\n  a: {token: t}\n---\nnot: [valid yaml\n", "",
                   std::string(R"({"a":)") + kDefaults + "}"},
        ConfigCase{"LeadingSeparatorSkipped", "---\nresourceClasses:\n  a: {token: t}\n", "",
                   std::string(R"({"a":)") + kDefaults + "}"},
        ConfigCase{"ScalarsFollowTheCoreSchema",
                   "resourceClasses:\n"
                   "  a:\n"
                   "    metadata: {labels: {version: \"30\", empty: ''}}\n"
                   "    spec:\n"
                   "      terminationGracePeriodSeconds: 30\n"
                   "      activeDeadlineSeconds: 0x10\n"
                   "      hostNetwork: True\n"
                   "      hostname: ~\n"
                   "      containers:\n"
                   "        - resources: {limits: {cpu: 1.5, memory: 1e3, gpu: 2}, requests: {\n"
                   "            a: .5, b: -1., c: 1e, d: 0o17, e: +5, f: 0x1F, g: -0x1,\n"
                   "            h: 123456789012345678901234567890, i: 1_000, j: 2E-1}}\n"
                   "          command:\n"
                   "            - \"yes\"\n"
                   "            - no\n"
                   "            - 'true'\n"
                   "            - |\n"
                   "              block\n",
                   "",
                   R"({"a":{"metadata":{"labels":{"empty":"","version":"30"}},
                       "spec":{"activeDeadlineSeconds":16,
                               "containers":[{"command":["yes","no","true","block\n"],
                                 "resources":{"limits":{"cpu":1.5,"gpu":2,"memory":1000.0},
                                 "requests":{"a":0.5,"b":-1.0,"c":"1e","d":15,"e":5,"f":31,
                                   "g":"-0x1","h":1.2345678901234568e+29,"i":"1_000",
                                   "j":0.2}}}],
                               "hostNetwork":true,"hostname":null,
                               "terminationGracePeriodSeconds":30}}})"},
        ConfigCase{"MisspeltToken", "resourceClasses:\n  a:\n    tokne: t\n",
                   std::string(kDecode) + R"(json: unknown field "tokne")", "", "",
                   R"(resourceClasses["a"].tokne)"},
        ConfigCase{"UnknownPodField",
                   "resourceClasses:\n  a:\n    token: t\n    spec:\n      containers:\n"
                   "        - name: c\n          imagePullPolice: Always\n",
                   std::string(kDecode) + R"(json: unknown field "imagePullPolice")", "", "",
                   R"(resourceClasses["a"].spec.containers[0].imagePullPolice)"},
        ConfigCase{"UnknownTopLevelField", "resourceclasses: {}\n",
                   std::string(kDecode) + R"(json: unknown field "resourceclasses")", "", "",
                   "resourceclasses"},
        ConfigCase{"StringForContainerPort",
                   "resourceClasses:\n  a:\n    spec:\n      containers:\n"
                   "        - ports: [{containerPort: \"80\"}]\n",
                   std::string(kDecode) +
                       "json: cannot unmarshal string into Go struct field "
                       "ContainerPort.resourceClasses.spec.containers.ports.containerPort of "
                       "type int32",
                   "", "", R"(resourceClasses["a"].spec.containers[0].ports[0].containerPort)"},
        ConfigCase{"QuotedIntIsAString",
                   "resourceClasses:\n  a:\n    spec: {terminationGracePeriodSeconds: \"30\"}\n",
                   std::string(kDecode) +
                       "json: cannot unmarshal string into Go struct field "
                       "PodSpec.resourceClasses.spec.terminationGracePeriodSeconds of type int64",
                   "", "", R"(resourceClasses["a"].spec.terminationGracePeriodSeconds)"},
        ConfigCase{"YesIsNotABool", "resourceClasses:\n  a:\n    spec: {hostNetwork: yes}\n",
                   std::string(kDecode) + "json: cannot unmarshal string into Go struct field "
                                          "PodSpec.resourceClasses.spec.hostNetwork of type bool"},
        ConfigCase{"TokenNotString", "resourceClasses:\n  a:\n    token: 123\n",
                   std::string(kDecode) + "json: cannot unmarshal number into Go struct field "
                                          "ResourceClass.resourceClasses.token of type string",
                   "", "", R"(resourceClasses["a"].token)"},
        ConfigCase{"EntryNotObject", "resourceClasses:\n  a: [1]\n",
                   std::string(kDecode) +
                       "json: cannot unmarshal array into Go struct field "
                       "TaskPodConfig.resourceClasses of type k8s.ResourceClass"},
        ConfigCase{"TopLevelNotObject", "just text\n",
                   std::string(kDecode) +
                       "json: cannot unmarshal string into Go value of type k8s.TaskPodConfig"},
        ConfigCase{"RepeatedKeyYaml",
                   "resourceClasses:\n  a:\n    token: x\n    spec: {}\n    token: y\n",
                   std::string(kConvert) + R"(line 5: key "token" already set in map)"},
        ConfigCase{"RepeatedKeyJson", R"({"resourceClasses": {"a": {}, "a": {}}})",
                   std::string(kConvert) + R"(line 1: key "a" already set in map)"},
        ConfigCase{"InfinityHasNoJson",
                   "resourceClasses:\n  a:\n    spec:\n      containers: [{resources: "
                   "{limits: {cpu: .inf}}}]\n",
                   std::string(kConvert) + "line 4: json: unsupported value: +Inf"},
        ConfigCase{"NumberOutOfRange",
                   "resourceClasses:\n  a:\n    spec:\n      containers: [{resources: "
                   "{limits: {cpu: 1e400}}}]\n",
                   std::string(kConvert) + "line 4: number out of range: 1e400"},
        ConfigCase{"MalformedYaml", "resourceClasses: [a\n",
                   std::string(kConvert) + "line 2: end of sequence flow not found"},
        // What the JSON form cannot hold, and aliases that would expand without end or bound.
        ConfigCase{"RawByteNotUtf8",
                   "resourceClasses:\n  a:\n    metadata: {labels: {team: \"\xff\"}}\n",
                   std::string(kConvert) + "line 3: invalid UTF-8 in a scalar"},
        ConfigCase{"KeyNotUtf8", "resourceClasses:\n  \xc3(: {}\n",
                   std::string(kConvert) + "line 2: invalid UTF-8 in a scalar"},
        ConfigCase{"SurrogateEscape",
                   "resourceClasses:\n  a:\n    metadata: {labels: {team: \"\\ud800\"}}\n",
                   std::string(kConvert) + "line 3: invalid unicode: 55296"},
        ConfigCase{"AliasCycle", "resourceClasses:\n  a: &x\n    b: *x\n",
                   std::string(kConvert) + "line 2: exceeded max depth of 1000"},
        ConfigCase{"AliasBomb", AliasBomb(),
                   std::string(kConvert) + "line 1: document contains excessive aliasing"}),
    [](const testing::TestParamInfo<ConfigCase>& p) { return p.param.name; });

// A token is kept as given and an entry without one holds an empty token; neither case blocks
// Validate.
TEST(ReadTaskPodConfigTest, KeepsTheToken) {
  std::istringstream in("resourceClasses:\n  a: {token: s3cr3t}\n  b: {}\n");
  Result<TaskPodConfig> config = ReadTaskPodConfig(in);
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->resource_classes.at("a").token.Value(), "s3cr3t");
  EXPECT_TRUE(config->resource_classes.at("b").token.empty());
  // An Error tests false when it holds no failure, so this expects Validate to succeed.
  EXPECT_FALSE(config->Validate());
}

// A realistic template: probes, env from secrets, volumes, tolerations, affinity, resources.
TEST(ReadTaskPodConfigTest, FullPodTemplateValidates) {
  // Class names and keys such as org/large and dotted label names are kept whole, as the lookup by
  // "org/large" below shows.
  std::istringstream in(R"(resourceClasses:
  org/large:
    token: abc
    metadata:
      labels: {app: runner, tier: "2"}
      annotations: {cluster-autoscaler.kubernetes.io/safe-to-evict: "false"}
    spec:
      serviceAccountName: runner
      terminationGracePeriodSeconds: 30
      priorityClassName: ci
      securityContext: {runAsUser: 1000, runAsNonRoot: true, fsGroup: 2000,
                        seccompProfile: {type: RuntimeDefault}}
      nodeSelector: {kubernetes.io/arch: amd64}
      tolerations:
        - {key: dedicated, operator: Equal, value: ci, effect: NoSchedule}
        - {key: spot, operator: Exists, tolerationSeconds: 300}
      affinity:
        nodeAffinity:
          requiredDuringSchedulingIgnoredDuringExecution:
            nodeSelectorTerms:
              - matchExpressions:
                  - {key: node.kubernetes.io/instance-type, operator: In, values: [m5.large]}
        podAntiAffinity:
          preferredDuringSchedulingIgnoredDuringExecution:
            - weight: 100
              podAffinityTerm:
                topologyKey: kubernetes.io/hostname
                labelSelector: {matchLabels: {app: runner}}
      imagePullSecrets: [{name: registry}]
      initContainers:
        - name: init
          image: busybox:1.36
          command: [sh, -c, "echo ready"]
      containers:
        - name: main
          image: registry.example.com/ci/base:2024.01
          imagePullPolicy: IfNotPresent
          workingDir: /work
          ports: [{name: ssh, containerPort: 2222, protocol: TCP}]
          env:
            - {name: PLAIN, value: "1"}
            - name: API_KEY
              valueFrom: {secretKeyRef: {name: ci-secrets, key: api-key, optional: false}}
            - name: NODE
              valueFrom: {fieldRef: {fieldPath: spec.nodeName}}
            - name: MEM_LIMIT
              valueFrom: {resourceFieldRef: {resource: limits.memory, divisor: 1Mi}}
          envFrom:
            - secretRef: {name: ci-env}
            - configMapRef: {name: ci-config}
              prefix: CFG_
          resources:
            requests: {cpu: 500m, memory: 1Gi, ephemeral-storage: 2}
            limits: {cpu: 2, memory: 4Gi, nvidia.com/gpu: 1}
          livenessProbe:
            httpGet: {path: /healthz, port: 8080, scheme: HTTP,
                      httpHeaders: [{name: X-Probe, value: live}]}
            initialDelaySeconds: 5
            periodSeconds: 10
            failureThreshold: 3
          readinessProbe:
            tcpSocket: {port: ssh}
            timeoutSeconds: 2
          startupProbe:
            exec: {command: [cat, /tmp/ready]}
          lifecycle:
            preStop: {exec: {command: [sh, -c, "sleep 5"]}}
          securityContext:
            allowPrivilegeEscalation: false
            readOnlyRootFilesystem: true
            capabilities: {drop: [ALL], add: [NET_BIND_SERVICE]}
          volumeMounts:
            - {name: work, mountPath: /work}
            - {name: creds, mountPath: /etc/creds, readOnly: true}
            - {name: cache, mountPath: /cache, subPath: ci}
      volumes:
        - name: work
          emptyDir: {medium: Memory, sizeLimit: 2Gi}
        - name: creds
          secret: {secretName: ci-creds, defaultMode: 0400, items: [{key: a, path: a.txt}]}
        - name: cache
          persistentVolumeClaim: {claimName: ci-cache}
        - name: config
          configMap: {name: ci-config}
        - name: info
          downwardAPI:
            items: [{path: labels, fieldRef: {fieldPath: metadata.labels}}]
        - name: scratch
          ephemeral:
            volumeClaimTemplate:
              spec:
                accessModes: [ReadWriteOnce]
                resources: {requests: {storage: 10Gi}}
)");
  Result<TaskPodConfig> config = ReadTaskPodConfig(in);
  ASSERT_TRUE(config.ok()) << config.error().Message();
  const json& pod = config->resource_classes.at("org/large").pod_template;
  // Quantities mix types: 500m and 1Gi are not numbers and stay strings, while the unquoted 2
  // becomes an integer, and the reader accepts both.
  EXPECT_EQ(pod["spec"]["containers"][0]["resources"]["requests"].dump(),
            R"({"cpu":"500m","ephemeral-storage":2,"memory":"1Gi"})");
  // YAML 1.2: a leading zero makes no octal number.
  EXPECT_EQ(pod["spec"]["volumes"][1]["secret"]["defaultMode"].dump(), "400");
  // The quoted "2" label stays a string, unlike the unquoted 2 in requests.
  EXPECT_EQ(pod["metadata"]["labels"]["tier"], "2");
  // The whole template must also pass Validate.
  EXPECT_FALSE(config->Validate());
}

// nlohmann::json holds its values by value, so copying a TaskPodConfig copies each template, and
// editing the copy must leave the original untouched.
TEST(ReadTaskPodConfigTest, CopiesAreDeep) {
  std::istringstream in("resourceClasses:\n  a: {token: t}\n");
  Result<TaskPodConfig> config = ReadTaskPodConfig(in);
  ASSERT_TRUE(config.ok());
  TaskPodConfig copy = *config;
  copy.resource_classes.at("a").pod_template["metadata"]["labels"]["x"] = "y";
  // labels is the empty map the reader filled in, so it must still be empty here.
  EXPECT_TRUE(config->resource_classes.at("a").pod_template["metadata"]["labels"].empty());
}

// A stream whose reads fail.
class FailingBuf : public std::streambuf {
 protected:
  // istream catches an exception thrown by its buffer during getline and sets badbit instead of
  // rethrowing, since no exceptions are enabled on the stream, so FirstDocument sees bad() as
  // true.
  int_type underflow() override { throw std::ios_base::failure("disk gone"); }
};

TEST(ReadTaskPodConfigTest, ReadFailure) {
  FailingBuf buf;
  std::istream in(&buf);
  Result<TaskPodConfig> config = ReadTaskPodConfig(in);
  ASSERT_FALSE(config.ok());
  // Only the prefix is checked, as the cause depends on errno at the time of the failure.
  EXPECT_EQ(config.error().Message().rfind("error reading task pod config: ", 0), 0u)
      << config.error().Message();
}

TEST(ReadTaskPodConfigFileTest, MissingFile) {
  // The directory does not exist, so the open fails with ENOENT, whose text ends the expected
  // message.
  Result<TaskPodConfig> config = ReadTaskPodConfigFile("/nonexistent/pods.yaml");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().Message(),
            "failed to open task pod config file: open /nonexistent/pods.yaml: No such file or "
            "directory");
}

TEST(ReadTaskPodConfigFileTest, ReadsTheFile) {
  // TempDir ends with a separator, so the file name is appended directly.
  std::string path = testing::TempDir() + "pod_template_test.yaml";
  {
    // The enclosing scope closes the stream, flushing the text before the reader opens the file.
    std::ofstream out(path);
    out << "resourceClasses:\n  a: {token: t}\n";
  }
  Result<TaskPodConfig> config = ReadTaskPodConfigFile(path);
  // Removed before the assertions, so a failure, which returns early, does not leave the file
  // behind.
  std::remove(path.c_str());
  ASSERT_TRUE(config.ok()) << config.error().Message();
  // Exactly one class, the a written above.
  EXPECT_EQ(config->resource_classes.size(), 1u);
}

}  // namespace
}  // namespace quillbay::k8s
