// Throughput of the watch reader: events per second and bytes per second decoded from a recorded
// stream of pod MODIFIED events (about 4 KiB each, as a real pod with its status, container
// statuses and managed fields), fed in 16 KiB chunks as libcurl hands them over.
//
//   BM_ParseLines        baseline: nlohmann::json::parse of each event line, split beforehand
//   BM_WatchDecoder      k8s::WatchDecoder: framing by brace depth, parsing, event typing
//   BM_WatchThroughClient  the whole client path: StartWatch over a scripted transport, the
//                        reader thread, the decoder and the event channel to a consumer
#include <benchmark/benchmark.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/httpclient/transport.h"
#include "kube/client.h"
#include "kube/watch_decoder.h"

namespace quillbay::k8s {
namespace {

// Each Feed or Write call gets at most this many bytes (16384), and the last chunk is shorter.
// With events of roughly 4 KiB, one chunk holds about four events, so many events straddle a chunk
// boundary and the decoder must carry partial input across calls.
constexpr size_t kChunk = 16 << 10;
// Number of events in the recording. The decoder and client benchmarks each check that they saw
// exactly this many, and Report divides the stream size by it.
constexpr int kEventsPerStream = 1000;

// The varying parts come from `i`: the image tag cycles with i % 30 and the start-time minute
// digit with i % 10. Every status keeps the same fields, so events differ in content but hardly in
// size.
nlohmann::json ContainerStatus(const std::string& name, int i) {
  return {{"name", name},
          {"state",
           {{"running", {{"startedAt", "2026-12-15T13:4" + std::to_string(i % 10) + ":07Z"}}}}},
          {"lastState", nlohmann::json::object()},
          {"ready", true},
          {"restartCount", 0},
          {"image", "registry.example.com/ci/build-image:2026.12." + std::to_string(i % 30)},
          {"imageID",
           "registry.example.com/ci/build-image@sha256:"
           "9f2b5c1e8d7a6b4c3e2f1a0b9c8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d"},
          {"containerID",
           "containerd://4c1f7e3b2a9d8c6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e"},
          {"started", true}};
}

// A pod of a CI task as the API server sends it: build and helper containers, volumes, the
// scheduler's and kubelet's status, and the managed fields every real object carries.
nlohmann::json Pod(int i) {
  // Offsetting by 100000 gives every name six digits for all i below 900000. Names, and the labels
  // and annotations built from the same number, therefore keep one length across the recording.
  const std::string name = "runner-task-" + std::to_string(100000 + i);
  nlohmann::json env = nlohmann::json::array();
  for (const char* var : {"CI", "CI_JOB_ID", "CI_PIPELINE_ID", "CI_COMMIT_SHA", "CI_PROJECT_DIR",
                          "CI_BUILDS_DIR", "HOME", "LANG"}) {
    env.push_back({{"name", var}, {"value", std::string("value-of-") + var}});
  }
  // The build container. The helper below starts as a copy of it, so both containers in the spec
  // share this shape.
  nlohmann::json container = {
      {"name", "build"},
      {"image", "registry.example.com/ci/build-image:2026.12." + std::to_string(i % 30)},
      {"command", {"sh", "-c", "exec /task-agent/agent run --step-stream"}},
      {"env", env},
      {"resources",
       {{"requests", {{"cpu", "500m"}, {"memory", "1Gi"}}},
        {"limits", {{"cpu", "2"}, {"memory", "4Gi"}}}}},
      {"volumeMounts",
       {{{"name", "builds"}, {"mountPath", "/builds"}},
        {{"name", "task-agent"}, {"mountPath", "/task-agent"}, {"readOnly", true}},
        {{"name", "kube-api-access-x7k2p"},
         {"mountPath", "/var/run/secrets/kubernetes.io/serviceaccount"},
         {"readOnly", true}}}},
      {"terminationMessagePath", "/dev/termination-log"},
      {"terminationMessagePolicy", "File"},
      {"imagePullPolicy", "IfNotPresent"}};
  // A nlohmann::json copy is a deep value copy. Changing the helper's name, image and env leaves
  // `container` as it was.
  nlohmann::json helper = container;
  helper["name"] = "helper";
  helper["image"] = "registry.example.com/ci/helper:v3.4.1";
  helper["env"] = nlohmann::json::array();
  // Five Ready-style conditions with one shared transition time. They appear once in status, and
  // the kubelet's managed-fields entry points at them.
  nlohmann::json conditions = nlohmann::json::array();
  for (const char* type :
       {"PodReadyToStartContainers", "Initialized", "Ready", "ContainersReady", "PodScheduled"}) {
    conditions.push_back({{"type", type},
                          {"status", "True"},
                          {"lastProbeTime", nullptr},
                          {"lastTransitionTime", "2026-12-15T13:40:07Z"}});
  }
  // Metadata, spec and status mix `i` into the uid, resourceVersion, node (i % 7) and IPs (i %
  // 250). Each event is therefore a distinct object of near-constant size.
  return {
      {"kind", "Pod"},
      {"apiVersion", "v1"},
      {"metadata",
       {{"name", name},
        {"namespace", "ci"},
        {"uid", "5d0c2a7e-8b41-4f0e-9b1d-" + std::to_string(300000000000 + i)},
        {"resourceVersion", std::to_string(4000000 + i)},
        {"creationTimestamp", "2026-12-15T13:40:01Z"},
        {"labels",
         {{"app.kubernetes.io/managed-by", "quillbay-runner"},
          {"quillbay.io/task", std::to_string(100000 + i)},
          {"quillbay.io/pipeline", "8812"}}},
        {"annotations",
         {{"quillbay.io/job-url",
           "https://ci.example.com/org/project/-/jobs/" + std::to_string(100000 + i)},
          {"quillbay.io/runner", "runner-7f3a"}}},
        {"ownerReferences",
         {{{"apiVersion", "v1"},
           {"kind", "Secret"},
           {"name", name + "-creds"},
           {"uid", "0e5f0a5c-2d7b-4d8e-a0a1-9c1b2d3e4f50"}}}},
        {"managedFields",
         {{{"manager", "quillbay-runner"},
           {"operation", "Update"},
           {"apiVersion", "v1"},
           {"time", "2026-12-15T13:40:01Z"},
           {"fieldsType", "FieldsV1"},
           {"fieldsV1",
            {{"f:metadata", {{"f:labels", {{".", nlohmann::json::object()}}}}},
             {"f:spec", {{"f:containers", nlohmann::json::object()}}}}}},
          {{"manager", "kubelet"},
           {"operation", "Update"},
           {"apiVersion", "v1"},
           {"time", "2026-12-15T13:40:07Z"},
           {"fieldsType", "FieldsV1"},
           {"subresource", "status"},
           {"fieldsV1", {{"f:status", {{"f:conditions", nlohmann::json::object()}}}}}}}}}},
      {"spec",
       {{"containers", {container, helper}},
        {"volumes",
         {{{"name", "builds"}, {"emptyDir", nlohmann::json::object()}},
          {{"name", "task-agent"}, {"emptyDir", {{"medium", "Memory"}}}},
          {{"name", "kube-api-access-x7k2p"},
           {"projected",
            {{"defaultMode", 420},
             {"sources",
              {{{"serviceAccountToken", {{"expirationSeconds", 3607}, {"path", "token"}}}}}}}}}}},
        {"restartPolicy", "Never"},
        {"terminationGracePeriodSeconds", 30},
        {"dnsPolicy", "ClusterFirst"},
        {"serviceAccountName", "default"},
        {"nodeName", "node-" + std::to_string(i % 7)},
        {"schedulerName", "default-scheduler"},
        {"tolerations",
         {{{"key", "node.kubernetes.io/not-ready"},
           {"operator", "Exists"},
           {"effect", "NoExecute"},
           {"tolerationSeconds", 300}}}},
        {"priority", 0},
        {"enableServiceLinks", true},
        {"preemptionPolicy", "PreemptLowerPriority"}}},
      {"status",
       {{"phase", "Running"},
        {"conditions", conditions},
        {"hostIP", "10.0.3." + std::to_string(i % 250)},
        {"podIP", "10.244.1." + std::to_string(i % 250)},
        {"podIPs", {{{"ip", "10.244.1." + std::to_string(i % 250)}}}},
        {"startTime", "2026-12-15T13:40:01Z"},
        {"containerStatuses", {ContainerStatus("build", i), ContainerStatus("helper", i)}},
        {"qosClass", "Burstable"}}}};
}

// One recording held in two forms: the joined stream the decoder and transport consume, and the
// separate lines the baseline parses.
struct Recording {
  std::string stream;              // the body of the watch answer
  std::vector<std::string> lines;  // the same events one by one, for the baseline
};

// Built once, on the first call, through a function-local static whose initialisation C++ runs
// only once even across threads. The pointer is never freed, so no destructor runs at exit.
const Recording& Recorded() {
  static const Recording* const r = [] {
    auto* rec = new Recording();
    for (int i = 0; i < kEventsPerStream; ++i) {
      // dump() with no indent gives compact JSON without newlines inside. The "\n" appended in the
      // stream is then the only line break between events.
      std::string line = nlohmann::json{{"type", "MODIFIED"}, {"object", Pod(i)}}.dump();
      rec->stream += line + "\n";
      rec->lines.push_back(std::move(line));
    }
    return rec;
  }();
  return *r;
}

// Bytes are counted as the whole stream, newlines included, once per iteration; items are the
// events per iteration. The event_bytes counter is the mean size of one event line plus its
// newline.
void Report(benchmark::State& state, int64_t events) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Recorded().stream.size()));
  state.SetItemsProcessed(state.iterations() * events);
  state.counters["event_bytes"] =
      static_cast<double>(Recorded().stream.size()) / static_cast<double>(kEventsPerStream);
}

// Lines are split beforehand, so this measures JSON parsing alone, with no framing or event
// typing. The third argument turns off exceptions: malformed input would give a discarded value
// rather than throw.
void BM_ParseLines(benchmark::State& state) {
  const Recording& rec = Recorded();
  for (auto _ : state) {
    for (const std::string& line : rec.lines) {
      nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
      benchmark::DoNotOptimize(doc);
    }
  }
  Report(state, kEventsPerStream);
}
BENCHMARK(BM_ParseLines)->Unit(benchmark::kMillisecond);

// The decoder is created inside the loop, so no buffered partial event carries from one pass to
// the next. `events` is reset each pass as well.
void BM_WatchDecoder(benchmark::State& state) {
  const std::string_view stream = Recorded().stream;
  int64_t events = 0;
  for (auto _ : state) {
    WatchDecoder decoder;
    events = 0;
    // string_view::substr clamps the count to what remains, so the final chunk holds only the
    // leftover bytes and nothing is copied.
    for (size_t off = 0; off < stream.size(); off += kChunk) {
      // The callback counts each decoded event and returns an empty Error.
      Error err = decoder.Feed(stream.substr(off, kChunk), [&](WatchEvent&& e) {
        benchmark::DoNotOptimize(e);
        ++events;
        return Error();
      });
      if (err) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
  }
  // `events` holds the count of the last pass only, since it is reset each iteration. The check
  // therefore covers that pass.
  if (events != kEventsPerStream) state.SkipWithError("lost events");
  Report(state, kEventsPerStream);
}
BENCHMARK(BM_WatchDecoder)->Unit(benchmark::kMillisecond);

// Plays the recorded stream as the answer of every watch, in 16 KiB chunks.
class ReplayTransport final : public httpclient::Transport {
 public:
  // Plain round trips get an error; only Stream below serves data in this benchmark.
  Result<httpclient::TransportResponse> RoundTrip(const Context&,
                                                  const httpclient::TransportRequest&,
                                                  httpclient::ConnectionTrace*) override {
    return Error::New("unused");
  }
  // Answers every streamed request the same way, whatever the request is. It reports status 200 to
  // obtain the sink, then writes the recorded stream chunk by chunk. A Write error is returned at
  // once, and returning an empty Error after the last chunk ends the body.
  Error Stream(const Context& ctx, const httpclient::TransportRequest&,
               const httpclient::StreamOptions&, const httpclient::HeadHandler& on_head) override {
    Result<Sink*> sink = on_head({.status = 200});
    if (!sink.ok()) return sink.error();
    const std::string_view stream = Recorded().stream;
    for (size_t off = 0; off < stream.size(); off += kChunk) {
      if (Error err = (*sink)->Write(stream.substr(off, kChunk))) return err;
    }
    return Error();
  }
  void CloseIdleConnections() override {}
};

void BM_WatchThroughClient(benchmark::State& state) {
  // One transport instance serves the client. The make_transport lambda ignores its TLS options
  // and flag and hands back this same object, so no network is involved.
  auto transport = std::make_shared<ReplayTransport>();
  RestConfig config{.host = "https://cluster:6443",
                    .credentials = StaticCredentials({.bearer_token = secret::String("t")})};
  ClientOptions options{.make_transport = [transport](const tls::Options&, bool) {
    return std::static_pointer_cast<httpclient::Transport>(transport);
  }};
  std::shared_ptr<API> api = NewClient(config, options).value();
  const Context ctx = Context::Background();
  int64_t events = 0;
  for (auto _ : state) {
    // A new watch each iteration. Each watch gets its own full replay of the recorded stream
    // through Stream.
    Result<std::unique_ptr<Watch>> w = api->StartWatch(ctx, kPods, "ci", {});
    if (!w.ok()) {
      state.SkipWithError(w.error().Message().c_str());
      return;
    }
    events = 0;
    // Drains the event channel until the first failed Receive. Err is then checked so that a
    // failed watch is reported, not counted as a short clean run.
    for (;;) {
      Result<WatchEvent> e = (*w)->Events().Receive(ctx);
      if (!e.ok()) break;
      benchmark::DoNotOptimize(*e);
      ++events;
    }
    if (Error err = (*w)->Err()) {
      state.SkipWithError(err.Message().c_str());
      return;
    }
  }
  // As in BM_WatchDecoder, `events` is the count from the last iteration only.
  if (events != kEventsPerStream) state.SkipWithError("lost events");
  Report(state, kEventsPerStream);
}
// Two threads take part (reader and consumer): real time is the figure that counts, and the CPU
// column counts both.
BENCHMARK(BM_WatchThroughClient)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace quillbay::k8s

BENCHMARK_MAIN();
