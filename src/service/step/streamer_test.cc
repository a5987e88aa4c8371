#include "service/step/streamer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "common/o11y/testing.h"
#include "runner/testing/fake_api.h"

namespace quillbay::step {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string DecodeBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return "<invalid base64>";
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// One call as the runner API received it.
struct Call {
  std::string path;
  json body;
  Time at;  // the simulated time when it arrived
  bool refused = false;

  int64_t Seq() const { return body["step"]["sequence_number"].get<int64_t>(); }
  int64_t Timestamp() const { return body["step"]["timestamp"].get<int64_t>(); }
  std::string Out() const { return DecodeBase64(body["out"].get<std::string>()); }
};

constexpr char kStart[] = "/api/v2/step/start";
constexpr char kOutput[] = "/api/v2/step/output";
constexpr char kEnd[] = "/api/v2/step/end";

// The runner API's side of the step calls, seen as step events: answers 200, or 400 (not
// retried) for the calls chosen by Refuse.
class StepAPI final : public runner::testing::FakeRunnerAPI {
 public:
  explicit StepAPI(const Clock& clock) : FakeRunnerAPI(&clock) {}

  // Refuses the n-th (0-based) call to path.
  void Refuse(const std::string& path, int n) {
    for (int i = 0; i < n; ++i) AnswerOnce(path, 200, "{}");
    AnswerOnce(path, 400);
  }
  std::vector<Call> Calls() const {
    std::vector<Call> out;
    for (const runner::testing::Call& c : FakeRunnerAPI::Calls()) {
      out.push_back({c.route, c.Json(), c.at, c.status == 400});
    }
    return out;
  }
  std::vector<Call> Outputs() const {
    std::vector<Call> out;
    for (const Call& c : Calls()) {
      if (c.path == kOutput) out.push_back(c);
    }
    return out;
  }
};

class StreamerTest : public ::testing::Test {
 protected:
  WorkPool pool{{}};
  SimulatedClock clock;
  Time t0 = clock.Now();  // when the step under test was opened
  int64_t t0_ms = UnixMillis(t0);
  std::shared_ptr<StepAPI> api = std::make_shared<StepAPI>(clock);
  // Retries and attempt deadlines run on the real clock, so that the simulated one holds only
  // the streamer's timers.
  std::shared_ptr<runner::Client> client =
      std::make_shared<runner::Client>(runner::Config{.base_url = "https://runner.test",
                                                      .auth_token = secret::String("task-token"),
                                                      .transport = api});
  std::shared_ptr<o11y::testing::RecordingProvider> provider =
      std::make_shared<o11y::testing::RecordingProvider>();

  // Opens the step and waits until its keep-alive is set on the clock.
  std::unique_ptr<Streamer> Open(const Context& ctx) {
    auto streamer = NewSpinUpStreamer(ctx, client, "alloc-1", pool, clock);
    EXPECT_TRUE(clock.AwaitTimers(1));
    return streamer;
  }
  std::unique_ptr<Streamer> Open() {
    return Open(o11y::WithProvider(Context::Background(), provider));
  }

  // Moves to the next flush tick of a step opened at t0.
  void Tick() {
    const Time now = clock.Now();
    Time next = t0 + ((now - t0) / kOutputFlushPeriod + 1) * kOutputFlushPeriod;
    clock.Advance(next - now);
  }
  int64_t Ms(Time t) const { return UnixMillis(t) - t0_ms; }
};

TEST_F(StreamerTest, OpensStreamsAndClosesTheStep) {
  auto [ctx, cancel] = WithCancel(o11y::WithProvider(Context::Background(), provider));
  auto streamer = Open(ctx);
  cancel();  // the step does not end with the task's context
  auto out = streamer->Out();

  // A header and two lines written within 100 ms go as one chunk at the next tick, which
  // counts from the creation of the output, not from the first write.
  clock.Advance(300ms);
  const std::string header = std::string(198, 'H') + "\r\n";
  ASSERT_FALSE(out->Write(header));
  clock.Advance(100ms);
  ASSERT_FALSE(out->Write("\r\nline one"));
  ASSERT_FALSE(out->Write("\r\nline two"));
  Tick();
  ASSERT_TRUE(api->AwaitCalls(2));
  ASSERT_FALSE(out->Write("\r\ntail"));
  clock.Advance(100ms);
  streamer->End();
  streamer->End();
  EXPECT_EQ(out->Write("late"), ErrBufferingWriterClosed());

  auto calls = api->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].path, kStart);
  EXPECT_EQ(calls[0].body,
            json::parse(R"({"step":{"allocation":"alloc-1","step_id":0,"timestamp":)" +
                        std::to_string(t0_ms) + R"(,"sequence_number":0},)" +
                        R"("attributes":{"type":"spinup_environment","name":"Task lifecycle",)"
                        R"("parallel":false,"phase":"","command":"","background":true,)"
                        R"("insignificant":true}})"));
  // Chunks carry the creation time and are numbered from 0 on the wire.
  EXPECT_EQ(calls[1].path, kOutput);
  EXPECT_EQ(calls[1].Out(), header + "\r\nline one\r\nline two");
  EXPECT_EQ(Ms(calls[1].at), 500);
  EXPECT_EQ(calls[1].Seq(), 0);
  EXPECT_EQ(calls[1].Timestamp(), t0_ms);
  // End forwards the remainder first; the end event has its own time and number 0.
  EXPECT_EQ(calls[2].path, kOutput);
  EXPECT_EQ(calls[2].Out(), "\r\ntail");
  EXPECT_EQ(calls[2].Seq(), 1);
  EXPECT_EQ(calls[2].Timestamp(), t0_ms);
  EXPECT_EQ(calls[3].path, kEnd);
  EXPECT_EQ(calls[3].body, json::parse(R"({"step":{"allocation":"alloc-1","step_id":0,)"
                                       R"("timestamp":)" +
                                       std::to_string(t0_ms + 600) +
                                       R"(,"sequence_number":0},)"
                                       R"("attributes":{"result":"success","exit_code":""}})"));
  // The calls were observed through the creator's provider.
  EXPECT_EQ(provider->SpansNamed("httpclient: runner-agent /api/v2/step/end").size(), 1u);
}

TEST_F(StreamerTest, OutputChunksOnTheWire) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;  // at creation
    // Chunk sizes, and when they were sent: 0 at once, 500 at the first tick.
    std::vector<std::pair<size_t, int64_t>> chunks;
  };
  const Case cases[] = {
      {"nothing written, nothing sent", {}, {}},
      {"a single large write goes whole, at once", {20000}, {{20000, 0}}},
      {"a write that overflows fills the buffer up", {100, 9000}, {{8192, 0}, {908, 500}}},
      {"a full buffer waits for the tick", {8192}, {{8192, 500}}},
      {"many writes", {5000, 5000, 5000, 10}, {{8192, 0}, {6818, 500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api = std::make_shared<StepAPI>(clock);
    client = std::make_shared<runner::Client>(
        runner::Config{.base_url = "https://runner.test", .transport = api});
    auto streamer = Open();
    std::string written;
    for (size_t i = 0; i < c.writes.size(); ++i) {
      std::string w(c.writes[i], static_cast<char>('a' + i));
      ASSERT_FALSE(streamer->Out()->Write(w));
      written += w;
    }
    // A write returns once what it overflowed was sent.
    Tick();
    ASSERT_TRUE(api->AwaitCalls(1 + c.chunks.size()));
    clock.Advance(100ms);
    streamer->End();

    auto outputs = api->Outputs();
    std::vector<std::pair<size_t, int64_t>> chunks;
    std::string received;
    for (size_t i = 0; i < outputs.size(); ++i) {
      chunks.emplace_back(outputs[i].Out().size(), (outputs[i].at - t0) / 1ms);
      received += outputs[i].Out();
      EXPECT_EQ(outputs[i].Seq(), static_cast<int64_t>(i));
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(received, written);
    EXPECT_EQ(api->Calls().back().path, kEnd);
    t0 = clock.Now();
  }
}

TEST_F(StreamerTest, KeepAliveWritesEveryThirtyMinutes) {
  auto streamer = Open();
  for (int mark = 1; mark <= 2; ++mark) {
    clock.Advance(t0 + kKeepAlivePeriod * mark - clock.Now());
    ASSERT_TRUE(clock.AwaitTimerAt(t0 + kKeepAlivePeriod * (mark + 1)));  // wrote, waits again
    Tick();
    ASSERT_TRUE(api->AwaitCalls(1 + mark));
  }
  clock.Advance(5min);  // 65 minutes in all
  streamer->End();

  auto outputs = api->Outputs();
  std::string seen;
  for (const Call& c : outputs) seen += std::to_string(Ms(c.at)) + ":" + c.Out() + " ";
  ASSERT_EQ(outputs.size(), 2u) << seen;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(outputs[i].Out(), "\xE2\x80\x8B");
    const Time mark = t0 + kKeepAlivePeriod * static_cast<int>(i + 1);
    EXPECT_GE(outputs[i].at, mark);  // the tick at the mark may or may not take it
    EXPECT_LE(outputs[i].at, mark + kOutputFlushPeriod) << Ms(outputs[i].at);
  }
}

TEST_F(StreamerTest, RefusedCallsDoNotStopTheStep) {
  struct Case {
    const char* path;
    int nth;
    std::vector<std::string> outputs;  // as attempted on the wire
    const char* logged;                // the error event, if any
  };
  const Case cases[] = {
      {kStart, 0, {"a", "b", "c"}, "step start"},
      // After the first refused chunk the rest of the output is dropped silently.
      {kOutput, 1, {"a", "b"}, nullptr},
      {kEnd, 0, {"a", "b", "c"}, "step end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " refused");
    api = std::make_shared<StepAPI>(clock);
    api->Refuse(c.path, c.nth);
    client = std::make_shared<runner::Client>(
        runner::Config{.base_url = "https://runner.test", .transport = api});
    provider = std::make_shared<o11y::testing::RecordingProvider>();
    t0 = clock.Now();
    auto streamer = Open();
    size_t step = 0;
    for (const char* text : {"a", "b", "c"}) {
      EXPECT_FALSE(streamer->Out()->Write(text));
      Tick();
      ASSERT_TRUE(api->AwaitCalls(1 + std::min(++step, c.outputs.size())));
    }
    streamer->End();

    std::vector<std::string> outputs;
    for (const Call& call : api->Outputs()) outputs.push_back(call.Out());
    EXPECT_EQ(outputs, c.outputs);
    EXPECT_EQ(api->Calls().back().path, kEnd);
    for (const char* name : {"step start", "step end", "step output close"}) {
      bool expected = c.logged != nullptr && std::string(c.logged) == name;
      EXPECT_EQ(provider->SpansNamed(name).size(), expected ? 1u : 0u) << name;
    }
  }
}

TEST_F(StreamerTest, ConcurrentWritersRacingEnd) {
  auto streamer = Open();
  constexpr int kWriters = 4;
  constexpr int kLines = 2000;
  std::atomic<int> accepted_total{0};
  std::vector<std::vector<std::string>> accepted(kWriters);
  std::vector<std::vector<std::string>> refused(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "<" + std::to_string(w) + ":" + std::to_string(i) + ">";
        Error err = streamer->Out()->Write(line);
        if (err) {
          EXPECT_EQ(err, ErrBufferingWriterClosed());
          refused[w].push_back(line);
        } else {
          EXPECT_TRUE(refused[w].empty()) << "a write succeeded after Close";
          accepted[w].push_back(line);
          accepted_total.fetch_add(1);
        }
      }
    });
  }
  while (accepted_total.load() < 1000) std::this_thread::yield();
  streamer->End();
  for (auto& t : writers) t.join();

  auto calls = api->Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.back().path, kEnd);
  std::string received;
  auto outputs = api->Outputs();
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(outputs[i].Seq(), static_cast<int64_t>(i));
    EXPECT_LE(outputs[i].Out().size(), static_cast<size_t>(kOutputChunkSize));
    received += outputs[i].Out();
  }
  // Every accepted line arrived once, in its writer's order; no refused line arrived.
  size_t expected_size = 0;
  for (int w = 0; w < kWriters; ++w) {
    size_t pos = 0;
    for (const auto& line : accepted[w]) {
      pos = received.find(line, pos);
      ASSERT_NE(pos, std::string::npos) << line;
      expected_size += line.size();
    }
    for (const auto& line : refused[w]) EXPECT_EQ(received.find(line), std::string::npos);
  }
  EXPECT_EQ(received.size(), expected_size);
}

}  // namespace
}  // namespace quillbay::step
