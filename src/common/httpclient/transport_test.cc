// Concurrency of the HTTP client: cancellation mid-call, connection reuse and the per-host limit.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/httpclient/client.h"
#include "common/httpclient/test_server.h"
#include "common/o11y/testing.h"

namespace quillbay::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::Answer;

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

}  // namespace
}  // namespace quillbay::httpclient
