// Fuzz target (libFuzzer) for the API answers the Kubernetes client reads: the typed errors made
// from a failed answer's code and body (StatusError, DecodeError) and the objects of successful
// ones (the server version, objects, lists, the start of a watch). The input's first line is
// "<call> <HTTP status>[ <Retry-After header>]"; the rest is the answer's body, which the
// scripted transport delivers in small pieces. Calls: version, get-pod, get-node, get-secret,
// list-pods, list-nodes, create-pod, delete-pod, watch-pods. A first line that does not read so
// is skipped. client_fuzz_corpus_test runs the seed corpus (testdata/client_fuzz_corpus) through
// this function in the ordinary test command.
//
//   cd src/kube/testdata    # the dictionary and the seeds; NEW: a directory for new inputs
//   F=../../../build-fuzz/src/kube/kube_client_fuzz
//   $F -dict=client_fuzz.dict NEW client_fuzz_corpus
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kube/client.h"
#include "kube/status.h"

namespace {

using quillbay::Context;
using quillbay::Error;
using quillbay::Result;
using quillbay::Sink;
namespace httpclient = quillbay::httpclient;
namespace k8s = quillbay::k8s;

constexpr char kToken[] = "fuzz-bearer-token";

struct Answer {
  int status = 0;
  httpclient::Headers headers;
  std::string body;
};

// Gives every request the answer set last, its body cut into pieces of a few bytes. Used by one
// thread at a time.
class AnswerTransport final : public httpclient::Transport {
 public:
  void Set(const Answer* answer) { answer_ = answer; }

  Result<httpclient::TransportResponse> RoundTrip(const Context&,
                                                  const httpclient::TransportRequest&,
                                                  httpclient::ConnectionTrace*) override {
    std::abort();  // the client streams every call
  }
  Error Stream(const Context&, const httpclient::TransportRequest&,
               const httpclient::StreamOptions&, const httpclient::HeadHandler& on_head) override {
    Result<Sink*> sink = on_head({.status = answer_->status, .headers = answer_->headers});
    if (!sink.ok()) return sink.error();
    std::string_view body = answer_->body;
    for (size_t piece = 7; *sink != nullptr && !body.empty(); piece = piece % 13 + 1) {
      if (Error err = (*sink)->Write(body.substr(0, piece))) return err;
      body.remove_prefix(std::min(piece, body.size()));
    }
    return Error();
  }
  void CloseIdleConnections() override {}

 private:
  const Answer* answer_ = nullptr;
};

class FixedCredentials final : public k8s::CredentialSource {
 public:
  Result<k8s::Credentials> Get(const Context&) override {
    return k8s::Credentials{.bearer_token = quillbay::secret::String(kToken)};
  }
  void Invalidate() override {}
};

constexpr std::string_view kCalls[] = {"version",    "get-pod",    "get-node",
                                       "get-secret", "list-pods",  "list-nodes",
                                       "create-pod", "delete-pod", "watch-pods"};

// "<call> <status>[ <retry-after>]": the call and the answer's head, or nullopt.
std::optional<std::pair<std::string, Answer>> ReadHead(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::pair<std::string, Answer> out;
  out.first = std::string(line.substr(0, space));
  if (std::find(std::begin(kCalls), std::end(kCalls), out.first) == std::end(kCalls)) {
    return std::nullopt;
  }
  line.remove_prefix(space + 1);
  size_t end = line.find(' ');
  std::string_view code = line.substr(0, end);
  if (code.empty() || code.size() > 3) return std::nullopt;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
    out.second.status = out.second.status * 10 + (c - '0');
  }
  if (end != std::string_view::npos) {
    out.second.headers["Retry-After"] = std::string(line.substr(end + 1));
  }
  return out;
}

// Reads a watch to its end: the events it gave, then why it ended.
Error Drain(k8s::Watch& watch) {
  for (;;) {
    Result<k8s::WatchEvent> event = watch.Events().Receive(Context::Background());
    if (!event.ok()) break;
    (void)k8s::ErrorOfEvent(*event);
  }
  return watch.Err();
}

// Makes the call against the answer. Success: the decoded answer met the call's promise.
Error Call(k8s::API& api, const std::string& call) {
  const Context ctx = Context::Background();
  if (call == "version") {
    Result<k8s::ServerVersion> v = api.GetServerVersion(ctx);
    return v.ok() ? Error() : v.error();
  }
  Result<nlohmann::json> obj = nlohmann::json::object();
  if (call == "get-pod") obj = api.Get(ctx, k8s::kPods, "ci", "task-1");
  if (call == "get-node") obj = api.Get(ctx, k8s::kNodes, "", "node-1");
  if (call == "get-secret") obj = api.Get(ctx, k8s::kSecrets, "ci", "tokens");
  if (call == "create-pod") {
    obj = api.Create(ctx, k8s::kPods, "ci", {{"metadata", {{"generateName", "task-"}}}});
  }
  if (call == "delete-pod") {
    Error err = api.Delete(ctx, k8s::kPods, "ci", "task-1", {.propagation_policy = "Background"});
    if (err) return err;
    obj = nlohmann::json::object();
  }
  bool list = call == "list-pods" || call == "list-nodes";
  if (call == "list-pods") obj = api.List(ctx, k8s::kPods, "ci", {.label_selector = "a=b"});
  if (call == "list-nodes") obj = api.List(ctx, k8s::kNodes, "", {});
  if (call == "watch-pods") {
    Result<std::unique_ptr<k8s::Watch>> w =
        api.StartWatch(ctx, k8s::kPods, "ci", {.field_selector = "metadata.name=task-1"});
    if (!w.ok()) return w.error();
    return Drain(**w);
  }
  if (!obj.ok()) return obj.error();
  if (!obj->is_object()) std::abort();
  if (list && !obj->at("items").is_array()) std::abort();
  return Error();
}

}  // namespace

namespace quillbay::k8s {

// Runs the input as described above: the call's error, or success (also for a skipped input).
Error RunClientFuzzInput(std::string_view in) {
  size_t nl = in.find('\n');
  std::optional<std::pair<std::string, Answer>> head = ReadHead(in.substr(0, nl));
  if (!head) return Error();
  Answer& answer = head->second;
  answer.body = nl == std::string_view::npos ? std::string() : std::string(in.substr(nl + 1));
  // One client for the process: setting up its TLS reads the trust store, which takes longer
  // than any call.
  static const auto transport = std::make_shared<AnswerTransport>();
  static const std::shared_ptr<API> api = [] {
    RestConfig config{.host = "https://cluster:6443",
                      .credentials = std::make_shared<FixedCredentials>()};
    ClientOptions options{.watch_buffer = 2, .make_transport = [](const tls::Options&, bool) {
                            return std::static_pointer_cast<httpclient::Transport>(transport);
                          }};
    return NewClient(config, options).value();
  }();
  transport->Set(&answer);
  Error err = Call(*api, head->first);
  if (!err) {
    if (answer.status < 200 || answer.status > 299) std::abort();  // a failure taken for success
    return err;
  }
  const std::string text = err.Message();
  // The bearer token never shows in an error, unless the server put it in its answer.
  if (text.empty() ||
      (text.find(kToken) != std::string::npos && answer.body.find(kToken) == std::string::npos)) {
    std::abort();
  }
  (void)IsRetriable(err);
  (void)ShouldRetryExec(err);
  if (answer.status >= 200 && answer.status <= 299) return err;
  // A failed answer is a StatusError of its code, whatever its body.
  const StatusError* status = AsStatusError(err);
  if (status == nullptr || status->HttpStatus() != answer.status) std::abort();
  return err;
}

}  // namespace quillbay::k8s

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quillbay::k8s::RunClientFuzzInput(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
