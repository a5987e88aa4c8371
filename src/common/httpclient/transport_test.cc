// Concurrency of the HTTP client and its transports: cancellation mid-call, connection reuse, the
// per-host limit, streamed answers (head first, then the body as it arrives) through the pooled
// transport and the one-thread loop, and asynchronous streams held back while their handler
// pauses them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "common/httpclient/client.h"
#include "common/httpclient/test_server.h"
#include "common/mutex.h"
#include "common/o11y/testing.h"

namespace quillbay::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Chunk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what a stream delivered, in order. The test thread may wait for a piece of the body
// while the stream still runs on another thread.
class StreamRecorder final : public Sink {
 public:
  // The head handler: records the head and takes the body here.
  HeadHandler Accept() {
    return [this](const ResponseHead& head) -> Result<Sink*> {
      MutexLock lock(mu_);
      events_.push_back(fmt::format("head {} {}", head.status, head.reason));
      head_ = head;
      grew_.NotifyAll();
      return static_cast<Sink*>(this);
    };
  }
  Error Write(std::string_view data) override {
    MutexLock lock(mu_);
    events_.push_back("body");
    body_.append(data);
    grew_.NotifyAll();
    return Error();
  }
  // Waits until the head has come and the body starts with prefix.
  void Await(const std::string& prefix) {
    MutexLock lock(mu_);
    while (events_.empty() || !body_.starts_with(prefix)) grew_.Wait(mu_);
  }
  std::vector<std::string> Events() {
    MutexLock lock(mu_);
    return events_;
  }
  std::string Body() {
    MutexLock lock(mu_);
    return body_;
  }
  ResponseHead Head() {
    MutexLock lock(mu_);
    return head_;
  }

 private:
  Mutex mu_;
  CondVar grew_;
  std::vector<std::string> events_ GUARDED_BY(mu_);  // "head <status> <reason>", "body"
  std::string body_ GUARDED_BY(mu_);
  ResponseHead head_ GUARDED_BY(mu_);
};

// "head 200 OK" followed by one "body" per chunk.
std::vector<std::string> HeadThenBody(const std::vector<std::string>& events) {
  std::vector<std::string> merged;
  for (const auto& e : events) {
    if (e != "body" || merged.empty() || merged.back() != "body") merged.push_back(e);
  }
  return merged;
}

class TransportTest : public testing::TestServerSuite {
 protected:
  Config BaseConfig() {
    Config c;
    c.name = "runner";
    c.base_url = server().BaseURL();
    c.ca_file = server().CAFile();
    return c;
  }
  void AwaitRequests(size_t n) {
    while (server().Requests().size() < n) std::this_thread::sleep_for(10ms);
  }

  std::shared_ptr<Transport> NewTransport() {
    return NewCurlTransport({.ca_file = server().CAFile()});
  }
  TransportRequest Get(const std::string& path) {
    return {.method = "GET", .url = server().BaseURL() + path};
  }

  std::shared_ptr<o11y::testing::RecordingProvider> provider =
      std::make_shared<o11y::testing::RecordingProvider>();
  Context root = o11y::WithProvider(Context::Background(), provider);
};

TEST_F(TransportTest, CancelEndsTheCallWhileTheServerIsSlow) {
  // A server that would answer only after a minute: the call can end only by the cancel.
  const std::vector<std::pair<const char*, Answer>> cases = {
      {"before the answer", Answer{.status = 200, .body = "{}", .delay = 60}},
      {"in the middle of the body", Answer{.status = 200, .body = "{\"x\":1}", .body_delay = 60}},
  };
  auto client = New(BaseConfig());
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    server().Reset();
    server().Script("/slow", {answer});
    auto [ctx, cancel] = WithCancel(root);
    Error err;
    std::thread call(
        [&, ctx = ctx] { err = client->Call(ctx, NewRequest("GET", "/slow", Timeout(5min))); });
    AwaitRequests(1);
    std::this_thread::sleep_for(50ms);  // let the answer's first bytes arrive in the body case
    cancel();
    call.join();
    EXPECT_TRUE(Is(err, Canceled())) << err.Message();
    EXPECT_EQ(server().Requests().size(), 1u);
  }
  // The pool stays usable after an aborted transfer.
  EXPECT_FALSE(client->Call(root, NewRequest("GET", "/fast")));
}

TEST_F(TransportTest, AttemptDeadlineIsATransportFailure) {
  server().Script("/slow", {{.status = 200, .delay = 3}});
  auto client = New(BaseConfig());
  Error err = client->Call(root, NewRequest("GET", "/slow", Timeout(100ms), NoRetry()));
  EXPECT_EQ(err.Message(), "httpclient do: context deadline exceeded");
  EXPECT_TRUE(Is(err, DeadlineExceeded()));
}

TEST_F(TransportTest, SequentialCallsShareOneConnection) {
  auto client = New(BaseConfig());
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(client->Call(root, NewRequest("POST", "/api/v2/step/output")));
  }
  EXPECT_EQ(server().Connections(), 1);
  client->CloseIdleConnections();
  ASSERT_FALSE(client->Call(root, NewRequest("POST", "/api/v2/step/output")));
  EXPECT_EQ(server().Connections(), 2);
}

TEST_F(TransportTest, ConcurrentCallsStayWithinThePerHostLimit) {
  Config config = BaseConfig();
  config.max_connections_per_host = 2;
  auto client = New(config);
  server().Script("/busy",
                  std::vector<Answer>(24, Answer{.status = 200, .body = "{}", .delay = 0.02}));
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        if (client->Call(root, NewRequest("GET", "/busy", Timeout(1min)))) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server().Requests().size(), 24u);
  EXPECT_LE(server().Connections(), 2);
}

TEST_F(TransportTest, IdleConnectionsBeyondTheLimitAreClosed) {
  Config config = BaseConfig();
  config.transport = NewCurlTransport({.max_idle_per_host = 1, .ca_file = server().CAFile()});
  auto client = New(config);
  server().Script("/busy",
                  std::vector<Answer>(3, Answer{.status = 200, .body = "{}", .delay = 0.2}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] { EXPECT_FALSE(client->Call(root, NewRequest("GET", "/busy"))); });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(server().Connections(), 3);
  // The one connection kept serves the calls that follow; the two others were closed, so two
  // calls at once need a new one again.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(client->Call(root, NewRequest("GET", "/one")));
  EXPECT_EQ(server().Connections(), 3);
  server().Script("/busy",
                  std::vector<Answer>(2, Answer{.status = 200, .body = "{}", .delay = 0.2}));
  threads.clear();
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] { EXPECT_FALSE(client->Call(root, NewRequest("GET", "/busy"))); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(server().Connections(), 4);
}

TEST_F(TransportTest, CancelWhileWaitingForAPooledConnection) {
  Config config = BaseConfig();
  config.max_connections_per_host = 1;
  auto client = New(config);
  server().Script("/hold", {{.status = 200, .delay = 60}});
  auto [hold_ctx, release] = WithCancel(root);
  std::thread holder([&, hold_ctx = hold_ctx] {
    (void)client->Call(hold_ctx, NewRequest("GET", "/hold", Timeout(5min), NoRetry()));
  });
  AwaitRequests(1);
  auto [ctx, cancel] = WithCancel(root);
  Error err;
  std::thread waiter([&, ctx = ctx] {
    err = client->Call(ctx, NewRequest("GET", "/queued", Timeout(5min), NoRetry()));
  });
  std::this_thread::sleep_for(50ms);
  cancel();
  waiter.join();
  EXPECT_TRUE(Is(err, Canceled())) << err.Message();
  release();
  holder.join();
  EXPECT_EQ(server().Requests().size(), 1u);  // the queued call never went out
}

// The streaming behaviours both libcurl transports share.
class StreamTest : public TransportTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::shared_ptr<Transport> NewTransport() {
    if (GetParam() == "loop") return NewLoopTransport({.ca_file = server().CAFile()});
    return NewCurlTransport({.ca_file = server().CAFile()});
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, StreamTest, ::testing::Values("pooled", "loop"),
                         [](const auto& param_info) { return param_info.param; });

const std::vector<Chunk> kWatchEvents = {
    {R"({"type":"ADDED","object":{"n":1}})"
     "\n"},
    {R"({"type":"MODIFIED","object":{"n":2}})"
     "\n",
     0.02},
    {R"({"type":"DELETED","object":{"n":3}})"
     "\n",
     0.02},
};

TEST_P(StreamTest, StreamHandsOverTheHeadThenTheBodyInOrderOnOneConnection) {
  auto transport = NewTransport();
  server().Script(
      "/watch",
      {{.status = 200, .headers = {{"Content-Type", "application/json"}}, .chunks = kWatchEvents}});
  StreamRecorder rec;
  ASSERT_FALSE(transport->Stream(root, Get("/watch"), {}, rec.Accept()));
  EXPECT_THAT(HeadThenBody(rec.Events()), ElementsAre("head 200 OK", "body"));
  EXPECT_EQ(rec.Body(), kWatchEvents[0].data + kWatchEvents[1].data + kWatchEvents[2].data);
  EXPECT_EQ(rec.Head().headers["Content-Type"], "application/json");

  // A body read to its end gives the connection back to the pool.
  StreamRecorder again;
  ASSERT_FALSE(transport->Stream(root, Get("/other"), {}, again.Accept()));
  EXPECT_EQ(again.Body(), "{}");
  ASSERT_TRUE(transport->RoundTrip(root, Get("/third"), nullptr).ok());
  EXPECT_EQ(server().Connections(), 1);
}

TEST_P(StreamTest, StreamEndsOnCancelWhileTheBodyStaysOpen) {
  // A watch whose next event would come only after ten minutes: the head, and the events so far,
  // must be handed over while the response stays open, and the cancel must end it.
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::string delivered;
  } cases[] = {
      {"before the first event", {{"never\n", 600}}, ""},
      {"after the first event", {kWatchEvents[0], {"never\n", 600}}, kWatchEvents[0].data},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    server().Reset();
    auto transport = NewTransport();
    server().Script("/watch", {{.chunks = tc.chunks}});
    auto [ctx, cancel] = WithCancel(root);
    StreamRecorder rec;
    Error err;
    std::thread stream(
        [&, ctx = ctx] { err = transport->Stream(ctx, Get("/watch"), {}, rec.Accept()); });
    rec.Await(tc.delivered);
    cancel();
    stream.join();
    EXPECT_TRUE(Is(err, Canceled())) << err.Message();
    EXPECT_EQ(rec.Body(), tc.delivered);
    EXPECT_EQ(rec.Events().front(), "head 200 OK");
    // The pool stays usable; the aborted connection is not handed out again.
    ASSERT_TRUE(transport->RoundTrip(root, Get("/after"), nullptr).ok());
    EXPECT_EQ(server().Connections(), 2);
  }
}

TEST_P(StreamTest, StreamTimeoutIsATransportFailure) {
  auto transport = NewTransport();
  server().Script("/watch", {{.chunks = {kWatchEvents[0], {"never\n", 600}}}});
  StreamRecorder rec;
  // Long enough for the first event to arrive, far shorter than the stall after it.
  Error err = transport->Stream(root, Get("/watch"), {.timeout = 1s}, rec.Accept());
  EXPECT_THAT(err.Message(), HasSubstr("Timeout was reached"));
  EXPECT_FALSE(IsContextError(err));
  EXPECT_EQ(rec.Body(), kWatchEvents[0].data);
}

TEST_P(StreamTest, ARefusedHeadOrAFailingSinkStopsTheTransferAtOnce) {
  // The body's first byte comes at once, the rest only after ten minutes: only a transfer that
  // stops at the handler's or the sink's error ends before that.
  const Error refused = Error::New("unexpected status");
  const Error full = Error::New("no space left on device");
  enum Fault { kRefuseHead, kSinkFails, kSinkThrows };
  struct Case {
    const char* name;
    Fault fault;
    int writes;
  } cases[] = {{"head refused", kRefuseHead, 0},
               {"sink fails", kSinkFails, 1},
               {"sink throws", kSinkThrows, 1}};
  auto transport = NewTransport();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    server().Script("/agent", {{.status = 200, .body = std::string(1000, 'x'), .body_delay = 600}});
    int writes = 0;
    FuncSink sink([&](std::string_view) -> Error {
      ++writes;
      if (tc.fault == kSinkThrows) throw std::runtime_error("disk on fire");
      return full;
    });
    Error err =
        transport->Stream(root, Get("/agent"), {}, [&](const ResponseHead&) -> Result<Sink*> {
          if (tc.fault == kRefuseHead) return refused;
          return static_cast<Sink*>(&sink);
        });
    switch (tc.fault) {
      case kRefuseHead:
        EXPECT_TRUE(Is(err, refused)) << err.Message();
        break;
      case kSinkFails:
        EXPECT_TRUE(Is(err, full)) << err.Message();
        break;
      case kSinkThrows:
        EXPECT_EQ(err.Message(), "stream handler threw: disk on fire");
        break;
    }
    EXPECT_EQ(writes, tc.writes);
  }
}

TEST_P(StreamTest, StreamFollowsRedirectsOnlyWhenAsked) {
  struct Case {
    bool follow;
    std::string head;
    std::string body;
    size_t requests;
  } cases[] = {{true, "head 200 OK", "the binary", 2}, {false, "head 302 Found", "moved", 1}};
  auto transport = NewTransport();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.follow);
    server().Reset();
    server().Script("/old", {{.status = 302, .body = "moved", .headers = {{"Location", "/new"}}}});
    server().Script("/new", {{.status = 200, .body = "the binary"}});
    StreamRecorder rec;
    ASSERT_FALSE(
        transport->Stream(root, Get("/old"), {.follow_redirects = tc.follow}, rec.Accept()));
    EXPECT_THAT(HeadThenBody(rec.Events()), ElementsAre(tc.head, "body"));
    EXPECT_EQ(rec.Body(), tc.body);
    EXPECT_EQ(server().Requests().size(), tc.requests);
  }
}

TEST_P(StreamTest, StreamThroughAProxyHandsOverTheServersOwnHead) {
  setenv("HTTPS_PROXY", server().ProxyURL().c_str(), 1);
  auto transport = NewTransport();
  server().Script("/p", {{.status = 201, .body = "made", .headers = {{"X-Origin", "server"}}}});
  StreamRecorder rec;
  Error err = transport->Stream(root, Get("/p"), {}, rec.Accept());
  unsetenv("HTTPS_PROXY");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(server().ProxyConnects(), 1);
  EXPECT_THAT(HeadThenBody(rec.Events()), ElementsAre("head 201 Created", "body"));
  EXPECT_EQ(rec.Head().headers["X-Origin"], "server");
}

// What an asynchronous stream's handlers saw, in order; waited for from the test's thread.
class AsyncRecorder {
 public:
  // Handlers that record everything; the body pauses when pause_body says so, a resume when
  // pause_resume says so.
  StreamHandlers Handlers(std::function<bool()> pause_body, std::function<bool()> pause_resume) {
    return {.on_head =
                [this](const ResponseHead& head) {
                  Add(fmt::format("head {}", head.status));
                  return Error();
                },
            .on_body = [this, pause_body](std::string_view data) -> Result<BodyAction> {
              Add("body " + std::string(data.substr(0, data.find('\n'))));
              return pause_body() ? BodyAction::kPause : BodyAction::kContinue;
            },
            .on_resume = [this, pause_resume]() -> Result<BodyAction> {
              Add("resume");
              return pause_resume() ? BodyAction::kPause : BodyAction::kContinue;
            },
            .on_end = [this](Error err) { Add(err ? "end " + err.Message() : "end"); }};
  }
  void Await(size_t n) {
    MutexLock lock(mu_);
    while (events_.size() < n) grew_.Wait(mu_);
  }
  std::vector<std::string> Events() {
    MutexLock lock(mu_);
    return events_;
  }

 private:
  void Add(std::string e) {
    MutexLock lock(mu_);
    events_.push_back(std::move(e));
    grew_.NotifyAll();
  }
  Mutex mu_;
  CondVar grew_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

// Asynchronous streams of every transport kind: the default (a thread per stream over Stream)
// and the loop's own.
class AsyncStreamTest : public TransportTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::shared_ptr<Transport> NewTransport() {
    if (GetParam() == "loop") return NewLoopTransport({.ca_file = server().CAFile()});
    return NewCurlTransport({.ca_file = server().CAFile()});
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, AsyncStreamTest, ::testing::Values("threaded", "loop"),
                         [](const auto& param_info) { return param_info.param; });

// A handler that cannot take more pauses the stream: nothing more reaches it, and not even the
// end of a body that has long arrived, until a resume lets it go on.
TEST_P(AsyncStreamTest, APausedStreamHoldsItsBodyAndItsEndUntilResumed) {
  auto transport = NewTransport();
  server().Script("/watch", {{.chunks = kWatchEvents}});
  AsyncRecorder rec;
  std::atomic<int> bodies{0};
  std::atomic<int> resumes{0};
  std::unique_ptr<AsyncStream> stream = transport->StartStream(
      Get("/watch"), {},
      rec.Handlers([&] { return ++bodies == 1; }, [&] { return ++resumes == 1; }));
  rec.Await(2);
  std::this_thread::sleep_for(300ms);  // the whole body has arrived meanwhile
  EXPECT_THAT(rec.Events(), ElementsAre("head 200", HasSubstr("\"n\":1")));
  stream->Resume();  // the handler still cannot take more
  rec.Await(3);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec.Events().size(), 3u);
  stream->Resume();
  stream->Wait();
  std::vector<std::string> events = rec.Events();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[2], "resume");
  EXPECT_EQ(events[3], "resume");
  EXPECT_EQ(events.back(), "end");
  std::string body;
  for (const std::string& e : events) body += e.starts_with("body") ? e : "";
  EXPECT_THAT(body, HasSubstr("\"n\":3"));
}

TEST_P(AsyncStreamTest, CancelEndsAPausedOrWaitingStream) {
  for (bool pause : {true, false}) {
    SCOPED_TRACE(pause ? "paused" : "waiting for the body");
    server().Reset();
    auto transport = NewTransport();
    server().Script("/watch", {{.chunks = {kWatchEvents[0], {"never\n", 600}}}});
    AsyncRecorder rec;
    std::unique_ptr<AsyncStream> stream = transport->StartStream(
        Get("/watch"), {}, rec.Handlers([pause] { return pause; }, [] { return true; }));
    rec.Await(2);
    stream->Cancel();
    stream->Wait();
    EXPECT_EQ(rec.Events().back(), "end " + Canceled().Message());
  }
}

// Open streams of the loop cost it no thread: it has its one, whatever their number.
TEST_F(TransportTest, TheLoopRunsEveryStreamOnItsOneThread) {
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator());
  };
  auto transport = NewLoopTransport({.ca_file = server().CAFile()});
  const auto before = threads();
  constexpr int kStreams = 30;
  server().Script("/watch", std::vector<Answer>(
                                kStreams, Answer{.chunks = {kWatchEvents[0], {"never\n", 600}}}));
  std::vector<std::unique_ptr<AsyncRecorder>> recs;
  std::vector<std::unique_ptr<AsyncStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    recs.push_back(std::make_unique<AsyncRecorder>());
    streams.push_back(transport->StartStream(
        Get("/watch"), {}, recs.back()->Handlers([] { return false; }, [] { return false; })));
  }
  for (auto& rec : recs) rec->Await(2);
  EXPECT_EQ(threads(), before);
  streams.clear();  // cancels each, and waits for it
  for (auto& rec : recs) EXPECT_EQ(rec->Events().back(), "end " + Canceled().Message());
}

}  // namespace
}  // namespace quillbay::httpclient
