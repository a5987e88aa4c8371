/*
 * Tests Download against in-memory transports and a local test server. ScriptedStreams records
 * each request and its StreamOptions, hands its fixed head to the download's head handler, then
 * writes its chunks to whichever sink that handler chose. WholeAnswers implements only RoundTrip,
 * so a download through it relies on the base Transport's Stream. The server suite checks that
 * redirects are followed and that the request timeout, not the context, ends a stalled body.
 */
#include "common/httpclient/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/httpclient/test_server.h"

namespace quillbay::httpclient {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Answers every stream with one scripted head and body chunks, recording what it was asked.
class ScriptedStreams final : public Transport {
 public:
  ScriptedStreams(ResponseHead head, std::vector<std::string> chunks)
      : head_(std::move(head)), chunks_(std::move(chunks)) {}

  Result<TransportResponse> RoundTrip(const Context&, const TransportRequest&,
                                      ConnectionTrace*) override {
    return Error::New("not used by downloads");
  }
  Error Stream(const Context&, const TransportRequest& req, const StreamOptions& options,
               const HeadHandler& on_head) override {
    requests.push_back(req);
    last_options = options;
    // The head goes to the handler first. An error from it (any non-2xx status) returns before a
    // chunk is written, which is why got stays empty in the failing cases.
    Result<Sink*> sink = on_head(head_);
    if (!sink.ok()) return sink.error();
    for (const std::string& chunk : chunks_) {
      // Stops at the first sink error and returns it unchanged, so SinkAndContextErrorsWin sees
      // exactly one write and its own error value.
      if (Error err = (*sink)->Write(chunk)) return err;
    }
    return Error();
  }
  void CloseIdleConnections() override {}

  std::vector<TransportRequest> requests;
  std::optional<StreamOptions> last_options;

 private:
  ResponseHead head_;
  std::vector<std::string> chunks_;
};

// Answers only whole responses: streams go through the base class.
class WholeAnswers final : public Transport {
 public:
  Result<TransportResponse> RoundTrip(const Context&, const TransportRequest&,
                                      ConnectionTrace*) override {
    return TransportResponse{200, {}, "the whole binary"};
  }
  void CloseIdleConnections() override {}
};

TEST(DownloadTest, OnlyASuccessfulAnswersBodyReachesTheSink) {
  // The cases cover both ends of the 2xx range and statuses outside it. 304 fails like 404 because
  // Download accepts only 200 through 299, and 503 with an empty reason leaves the reason off the
  // message.
  struct Case {
    ResponseHead head;
    std::string error;  // empty: success
  } cases[] = {
      {{200, "OK", {}}, ""},
      {{206, "Partial Content", {}}, ""},
      {{404, "Not Found", {}}, "unexpected status: 404 Not Found"},
      {{503, "", {}}, "unexpected status: 503"},  // HTTP/2 has no reason phrase
      {{304, "Not Modified", {}}, "unexpected status: 304 Not Modified"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.head.status);
    auto transport =
        std::make_shared<ScriptedStreams>(tc.head, std::vector<std::string>{"ab", "c"});
    std::string got;
    FuncSink sink([&](std::string_view data) {
      got.append(data);
      return Error();
    });
    Error err = Download(Context::Background(), "https://cdn.example/agent", sink,
                         {.timeout = 7s, .user_agent = "runner/1", .transport = transport});
    EXPECT_EQ(err.Message(), tc.error);
    // On success the chunks "ab" and "c" reach the sink in order, giving "abc"; on failure none
    // are written.
    EXPECT_EQ(got, tc.error.empty() ? "abc" : "");
    ASSERT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(transport->requests[0].method, "GET");
    EXPECT_EQ(transport->requests[0].url, "https://cdn.example/agent");
    // Accept is always sent first; User-Agent appears only because these options set one.
    EXPECT_THAT(transport->requests[0].headers,
                ElementsAre(Pair("Accept", "*/*"), Pair("User-Agent", "runner/1")));
    // The download's timeout is passed on as the stream's, and redirects are always followed.
    EXPECT_EQ(transport->last_options->timeout, 7s);
    EXPECT_TRUE(transport->last_options->follow_redirects);
  }
}

TEST(DownloadTest, SinkAndContextErrorsWin) {
  auto transport = std::make_shared<ScriptedStreams>(ResponseHead{200, "OK", {}},
                                                     std::vector<std::string>{"a", "b"});
  const Error full = Error::New("no space left on device");
  int writes = 0;
  FuncSink failing([&](std::string_view) {
    ++writes;
    return full;
  });
  EXPECT_EQ(Download(Context::Background(), "https://x/a", failing, {.transport = transport}),
            full);
  EXPECT_EQ(writes, 1);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(Is(Download(ctx, "https://x/a", failing, {.transport = transport}), Canceled()));
  EXPECT_EQ(transport->requests.size(), 1u);  // the ended context never reached the transport
}

TEST(DownloadTest, ATransportOfWholeAnswersStillDelivers) {
  std::string got;
  FuncSink sink([&](std::string_view data) {
    got.append(data);
    return Error();
  });
  ASSERT_FALSE(Download(Context::Background(), "https://x/a", sink,
                        {.transport = std::make_shared<WholeAnswers>()}));
  EXPECT_EQ(got, "the whole binary");
}

class DownloadServerTest : public testing::TestServerSuite {};

TEST_F(DownloadServerTest, FollowsRedirectsAndKeepsItsDeadline) {
  // The 302 points to /blobs/7, so the server sees two requests, and the second still carries the
  // caller's User-Agent.
  server().Script("/releases/latest", {{.status = 302, .headers = {{"Location", "/blobs/7"}}}});
  server().Script("/blobs/7",
                  {{.status = 200, .body = "binary"}, {.body = "stalls", .body_delay = 600}});
  std::string got;
  FuncSink sink([&](std::string_view data) {
    got.append(data);
    return Error();
  });
  // No transport is given, so Download builds a fresh libcurl transport that trusts the test
  // server's CA file.
  const DownloadOptions options{.user_agent = "runner/1", .ca_file = server().CAFile()};
  ASSERT_FALSE(
      Download(Context::Background(), server().BaseURL() + "/releases/latest", sink, options));
  EXPECT_EQ(got, "binary");
  auto requests = server().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/blobs/7");
  EXPECT_EQ(requests[1].Header("User-Agent"), "runner/1");

  // A body that stalls past the deadline is a transport failure, not the context's.
  DownloadOptions short_deadline = options;
  // With a 200ms deadline, libcurl's own timeout ends the transfer. The error is therefore
  // libcurl's timeout text rather than a context error.
  short_deadline.timeout = 200ms;
  Error err =
      Download(Context::Background(), server().BaseURL() + "/blobs/7", sink, short_deadline);
  EXPECT_THAT(err.Message(), HasSubstr("Timeout was reached"));
  EXPECT_FALSE(IsContextError(err));
}

}  // namespace
}  // namespace quillbay::httpclient
