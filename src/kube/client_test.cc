/*
 * Tests the Kubernetes API client against a scripted transport rather than a network. Each test
 * builds a Fixture, whose client gets the shared ScriptedTransport from make_transport. The test
 * pushes answers in the order its calls will make requests, runs the calls, then checks the
 * recorded requests (method, URL, headers, body) and the results, typed errors or watch events the
 * client made. Answers are popped first in, first out, so pushing them in a different order than
 * the calls pairs each answer with the wrong request. CountingCredentials numbers its token and
 * raises the number on each Invalidate, so the Authorization headers show when the client
 * refreshed.
 */
#include "kube/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kube/status.h"

namespace quillbay::k8s {
namespace {

using httpclient::ResponseHead;
using httpclient::TransportRequest;
using httpclient::TransportResponse;

// A default Answer is a 200 with an empty body and no headers. When error is set, Stream returns
// it before giving any head, so status, headers and body are then unused.
struct Answer {
  int status = 200;
  std::string body;
  httpclient::Headers headers;
  Error error;         // a transport failure instead of an answer
  bool block = false;  // after the body, hold the stream open until the context ends
};

// Answers requests from a script, in order, and records them.
class ScriptedTransport final : public httpclient::Transport {
 public:
  void Push(Answer a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  std::vector<TransportRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Gives no answer and consumes none from the script, so a call that went through RoundTrip would
  // fail its test instead of quietly shifting the script.
  Result<TransportResponse> RoundTrip(const Context&, const TransportRequest&,
                                      httpclient::ConnectionTrace*) override {
    return Error::New("unused");
  }
  Error Stream(const Context& ctx, const TransportRequest& req, const httpclient::StreamOptions&,
               const httpclient::HeadHandler& on_head) override {
    // The request is recorded before the script is checked, so Requests() also lists a request
    // that found no answer left.
    Answer a;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      if (answers_.empty()) return Error::New("no answer scripted");
      a = answers_.front();
      answers_.pop_front();
    }
    // A scripted transport failure returns before on_head, so the client never sees a status for
    // this request.
    if (a.error) return a.error;
    // A null sink from on_head means the client takes no body, and the loop below then writes
    // nothing.
    Result<Sink*> sink = on_head({.status = a.status, .headers = a.headers});
    if (!sink.ok()) return sink.error();
    // Three bytes at a time, as a trickling network would.
    for (size_t i = 0; *sink != nullptr && i < a.body.size(); i += 3) {
      // The last piece is whatever remains: a 10-byte body goes out as 3, 3, 3 and 1 bytes. A
      // failed Write ends the stream with that error.
      if (Error err = (*sink)->Write(std::string_view(a.body).substr(i, 3))) return err;
    }
    if (a.block) {
      while (!ctx.Err()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return ctx.Err();
    }
    return Error();
  }
  void CloseIdleConnections() override {}

 private:
  std::mutex mu_;
  std::deque<Answer> answers_;              // guarded by mu_
  std::vector<TransportRequest> requests_;  // guarded by mu_
};

// The token is "token-" plus version_, starting at token-1. Each Invalidate raises it by one, so a
// request sent after one refresh carries token-2.
class CountingCredentials final : public CredentialSource {
 public:
  Result<Credentials> Get(const Context&) override {
    return Credentials{.bearer_token = secret::String("token-" + std::to_string(version_))};
  }
  void Invalidate() override { ++version_; }
  std::atomic<int> version_{1};
};

// make_transport ignores the TLS options and returns the fixture's own transport, so answers
// pushed and requests read in a test are those of the client under test.
struct Fixture {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<CountingCredentials> creds = std::make_shared<CountingCredentials>();
  std::shared_ptr<API> api;
  Fixture() {
    RestConfig config{.host = "https://cluster:6443", .credentials = creds};
    ClientOptions options{.user_agent = "test-agent",
                          .make_transport = [t = transport](const tls::Options&, bool) {
                            return std::static_pointer_cast<httpclient::Transport>(t);
                          }};
    api = NewClient(config, options).value();
  }
};

std::string Header(const TransportRequest& r, const std::string& name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

// Seven answers for seven calls, in call order. The create's answer is a 201, and a list whose
// items are null comes back with an empty array.
TEST(ClientTest, EachOperationSpeaksTheRestApi) {
  Fixture f;
  const Context ctx = Context::Background();
  f.transport->Push({.body = R"({"gitVersion":"v1.32.0","platform":"linux/arm64"})"});
  f.transport->Push({.body = R"({"kind":"Secret","data":{"a":"eA=="}})"});
  f.transport->Push({.status = 201, .body = R"({"kind":"Pod","metadata":{"name":"p-x"}})"});
  f.transport->Push({.body = R"({"kind":"Status","status":"Success"})"});
  f.transport->Push({.body = R"({"kind":"PodList","items":null})"});
  f.transport->Push({.body = R"({"kind":"NodeList","items":[{"metadata":{"name":"n"}}]})"});
  f.transport->Push({.body = R"({"kind":"Gateway"})"});

  Result<ServerVersion> v = f.api->GetServerVersion(ctx);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(v->git_version, "v1.32.0");
  EXPECT_EQ(v->platform, "linux/arm64");
  EXPECT_EQ(f.api->Get(ctx, kSecrets, "ci", "tokens").value()["data"]["a"], "eA==");
  EXPECT_EQ(f.api->Create(ctx, kPods, "ci", {{"kind", "Pod"}}).value()["metadata"]["name"], "p-x");
  EXPECT_FALSE(f.api->Delete(ctx, kPods, "ci", "p-x", {.propagation_policy = "Foreground"}));
  EXPECT_EQ(f.api->List(ctx, kPods, "ci", {.label_selector = "app=a,b in (c)"}).value()["items"],
            nlohmann::json::array());
  // Nodes are listed with namespace "ci", yet the expected URL below has no namespace segment.
  EXPECT_EQ(
      f.api->List(ctx, kNodes, "ci", {.field_selector = "metadata.name=n"}).value()["items"].size(),
      1u);
  EXPECT_TRUE(f.api->Get(ctx, kGateways, "ci", "gw").ok());

  std::vector<TransportRequest> reqs = f.transport->Requests();
  ASSERT_EQ(reqs.size(), 7u);
  // The selectors are percent-encoded in the query: "app=a,b in (c)" becomes
  // app%3Da%2Cb%20in%20%28c%29. Core kinds go under /api/v1, and gateways under
  // /apis/gateway.networking.k8s.io/v1.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GET", "https://cluster:6443/version"},
      {"GET", "https://cluster:6443/api/v1/namespaces/ci/secrets/tokens"},
      {"POST", "https://cluster:6443/api/v1/namespaces/ci/pods"},
      {"DELETE", "https://cluster:6443/api/v1/namespaces/ci/pods/p-x"},
      {"GET",
       "https://cluster:6443/api/v1/namespaces/ci/pods?labelSelector=app%3Da%2Cb%20in%20%28c%29"},
      {"GET", "https://cluster:6443/api/v1/nodes?fieldSelector=metadata.name%3Dn"},
      {"GET", "https://cluster:6443/apis/gateway.networking.k8s.io/v1/namespaces/ci/gateways/gw"},
  };
  // No request got a 401, so every one carries token-1, along with the JSON Accept header and the
  // fixture's user agent.
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reqs[i].method, want[i].first);
    EXPECT_EQ(reqs[i].url, want[i].second);
    EXPECT_EQ(Header(reqs[i], "Authorization"), "Bearer token-1");
    EXPECT_EQ(Header(reqs[i], "Accept"), "application/json");
    EXPECT_EQ(Header(reqs[i], "User-Agent"), "test-agent");
  }
  // reqs[2] is the create: its body is the object as passed, sent as JSON. reqs[3] is the delete,
  // whose body is a DeleteOptions carrying the propagation policy.
  EXPECT_EQ(nlohmann::json::parse(*reqs[2].body), nlohmann::json({{"kind", "Pod"}}));
  EXPECT_EQ(Header(reqs[2], "Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(*reqs[3].body),
            nlohmann::json::parse(
                R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Foreground"})"));
}

// Each answer maps to one error type. A 404 Status becomes a StatusError carrying its reason and
// message. A 429 with a plain-text body still becomes a StatusError, with Retry-After read as 3
// seconds. An unreadable 200 body becomes a DecodeError. A transport failure is prefixed with the
// method and quoted URL.
TEST(ClientTest, FailedAnswersBecomeTypedErrors) {
  Fixture f;
  const Context ctx = Context::Background();
  f.transport->Push({.status = 404,
                     .body = R"({"kind":"Status","status":"Failure","reason":"NotFound",)"
                             R"("message":"pods \"x\" not found","code":404})"});
  f.transport->Push({.status = 429, .body = "slow down", .headers = {{"Retry-After", "3"}}});
  f.transport->Push({.body = "<html>"});
  f.transport->Push({.error = Error::New("dial tcp 10.0.0.1:6443: connection refused")});
  // items holding an object, rather than an array or null, is a DecodeError.
  f.transport->Push({.body = R"({"kind":"PodList","items":{}})"});

  Result<nlohmann::json> missing = f.api->Get(ctx, kPods, "ci", "x");
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(AsStatusError(missing.error()), nullptr);
  EXPECT_EQ(AsStatusError(missing.error())->Reason(), "NotFound");
  EXPECT_EQ(missing.error().Message(), "pods \"x\" not found");
  // NotFound is final, while the rate limit and the unreadable body below count as retriable.
  EXPECT_FALSE(IsRetriable(missing.error()));

  Result<nlohmann::json> limited = f.api->Get(ctx, kPods, "ci", "x");
  ASSERT_NE(AsStatusError(limited.error()), nullptr);
  EXPECT_EQ(AsStatusError(limited.error())->RetryAfterSeconds(), 3);
  EXPECT_TRUE(IsRetriable(limited.error()));

  Result<nlohmann::json> garbled = f.api->Get(ctx, kPods, "ci", "x");
  ASSERT_NE(As<DecodeError>(garbled.error()), nullptr);
  EXPECT_TRUE(IsRetriable(garbled.error()));

  Error refused = f.api->GetServerVersion(ctx).error();
  EXPECT_EQ(refused.Message(),
            "Get \"https://cluster:6443/version\": dial tcp 10.0.0.1:6443: connection refused");

  EXPECT_NE(As<DecodeError>(f.api->List(ctx, kPods, "ci", {}).error()), nullptr);
}

// A token that rotated under us: the server's 401 makes the client read it again, once.
TEST(ClientTest, AnUnauthorizedAnswerRefreshesTheCredentialsOnce) {
  Fixture f;
  const Context ctx = Context::Background();
  const std::string unauthorized =
      R"({"kind":"Status","status":"Failure","reason":"Unauthorized","code":401})";
  // First call: token-1 gets a 401, the client invalidates and retries, and token-2 succeeds.
  // Second call: token-2 gets a 401, and the retry with token-3 gets another 401, which is
  // returned.
  f.transport->Push({.status = 401, .body = unauthorized});
  f.transport->Push({.body = R"({"kind":"Pod"})"});
  f.transport->Push({.status = 401, .body = unauthorized});
  f.transport->Push({.status = 401, .body = unauthorized});

  EXPECT_TRUE(f.api->Get(ctx, kPods, "ci", "x").ok());
  Result<nlohmann::json> denied = f.api->Get(ctx, kPods, "ci", "x");
  ASSERT_NE(AsStatusError(denied.error()), nullptr);
  EXPECT_EQ(AsStatusError(denied.error())->Reason(), "Unauthorized");
  std::vector<TransportRequest> reqs = f.transport->Requests();
  // Four requests, not five: after the refreshed retry also fails, the call gives up, so each call
  // refreshes and retries at most once.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(Header(reqs[0], "Authorization"), "Bearer token-1");
  EXPECT_EQ(Header(reqs[1], "Authorization"), "Bearer token-2");
  EXPECT_EQ(Header(reqs[3], "Authorization"), "Bearer token-3");
  // The failure's message carries no token text.
  EXPECT_EQ(denied.error().Message().find("token"), std::string::npos);
}

// Collects events until Receive returns an error, which these tests take as the watch's end. It
// does not look at Err, so callers check that separately.
std::vector<WatchEvent> Drain(Watch& w) {
  std::vector<WatchEvent> out;
  for (;;) {
    Result<WatchEvent> e = w.Events().Receive(Context::Background());
    if (!e.ok()) return out;
    out.push_back(std::move(*e));
  }
}

TEST(ClientTest, AWatchDeliversEventsInOrderAndEndsWhenTheServerCloses) {
  Fixture f;
  // Three events, one per line. The body ends after the last newline, so the server's close ends
  // the watch.
  f.transport->Push({.body = R"({"type":"ADDED","object":{"kind":"Pod"}})"
                             "\n"
                             R"({"type":"MODIFIED","object":{"kind":"Pod","n":2}})"
                             "\n"
                             R"({"type":"DELETED","object":{"kind":"Pod"}})"
                             "\n"});
  Result<std::unique_ptr<Watch>> w = f.api->StartWatch(
      Context::Background(), kPods, "ci",
      {.field_selector = "metadata.name=p", .resource_version = "12", .allow_bookmarks = true});
  ASSERT_TRUE(w.ok()) << w.error().Message();
  std::vector<WatchEvent> events = Drain(**w);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].object["n"], 2);
  EXPECT_EQ(events[2].type, WatchEventType::kDeleted);
  EXPECT_FALSE((*w)->Err());
  // The watch options go into the query in this order, and watch=true comes last.
  EXPECT_EQ(f.transport->Requests()[0].url,
            "https://cluster:6443/api/v1/namespaces/ci/pods?fieldSelector=metadata.name%3Dp&"
            "resourceVersion=12&allowWatchBookmarks=true&watch=true");
}

TEST(ClientTest, AWatchThatIsRefusedOrGarbledOrCutSaysWhy) {
  Fixture f;
  f.transport->Push({.status = 403,
                     .body = R"({"kind":"Status","status":"Failure","reason":"Forbidden",)"
                             R"("message":"pods is forbidden","code":403})"});
  // A 403 before the watch starts makes StartWatch itself fail, with the Status message as its
  // text.
  Result<std::unique_ptr<Watch>> refused =
      f.api->StartWatch(Context::Background(), kPods, "ci", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "pods is forbidden");

  // The first event is delivered, then the non-JSON line ends the watch with an error naming the
  // unexpected character.
  f.transport->Push({.body = R"({"type":"ADDED","object":{}})"
                             "\nnot json\n"});
  Result<std::unique_ptr<Watch>> garbled =
      f.api->StartWatch(Context::Background(), kPods, "ci", {});
  ASSERT_TRUE(garbled.ok());
  EXPECT_EQ(Drain(**garbled).size(), 1u);
  EXPECT_EQ((*garbled)->Err().Message(),
            "Get \"https://cluster:6443/api/v1/namespaces/ci/pods?watch=true\": watch stream: "
            "unexpected \"n\" between events");

  // The body stops inside the second event's object, so only the first arrives and the error says
  // the stream ended inside an event.
  f.transport->Push({.body = R"({"type":"ADDED","object":{}})"
                             "\n"
                             R"({"type":"MODIFIED","object":{"metadata":)"});
  Result<std::unique_ptr<Watch>> cut = f.api->StartWatch(Context::Background(), kPods, "ci", {});
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(Drain(**cut).size(), 1u);
  EXPECT_EQ((*cut)->Err().Message(),
            "Get \"https://cluster:6443/api/v1/namespaces/ci/pods?watch=true\": watch stream: "
            "the stream ended inside an event");
}

// A watch that waits for events that never come stops at once when told, and when the
// caller's context ends.
TEST(ClientTest, AnIdleWatchStopsPromptly) {
  Fixture f;
  // Delivers one event and then holds the stream open, so the watch ends only through Stop.
  f.transport->Push({.body = R"({"type":"ADDED","object":{}})", .block = true});
  Result<std::unique_ptr<Watch>> w = f.api->StartWatch(Context::Background(), kPods, "ci", {});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Events().Receive(Context::Background()).ok());
  (*w)->Stop();
  // Stopping by the caller leaves no further events and no error.
  EXPECT_TRUE(Drain(**w).empty());
  EXPECT_FALSE((*w)->Err());

  auto [ctx, cancel] = WithCancel(Context::Background());
  // No body at all. The caller's context is cancelled after the watch started, and, as with Stop,
  // this ends it without an error.
  f.transport->Push({.block = true});
  Result<std::unique_ptr<Watch>> w2 = f.api->StartWatch(ctx, kPods, "ci", {});
  ASSERT_TRUE(w2.ok());
  cancel();
  EXPECT_TRUE(Drain(**w2).empty());
  EXPECT_FALSE((*w2)->Err());
}

}  // namespace
}  // namespace quillbay::k8s
