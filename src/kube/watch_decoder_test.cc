/*
 * Tests WatchDecoder and ErrorOfEvent. A fixed four-event stream must give the same events at
 * every chunk size, and malformed input must give exact error texts. An ERROR event must be an
 * error whatever code its Status carries, and a stream cut mid-event must leave the decoder inside
 * an event. A handler's error must stop decoding, and an event past kMaxEventBytes must be
 * refused. FeedInChunks drives one decoder over equal slices and stops at the first error.
 */
#include "kube/watch_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kube/status.h"

namespace quillbay::k8s {
namespace {

// The first name holds a brace and an escaped quote inside a string, which must not move the
// depth. The second event nests an empty object and array. Blank lines with a carriage return
// between events are skipped. BOOKMARK and ERROR touch with no newline, so an event can begin
// right after another's closing brace.
const std::string kStream =
    R"({"type":"ADDED","object":{"kind":"Pod","metadata":{"name":"a{\"}"}}})"
    "\n"
    R"({"type":"MODIFIED","object":{"kind":"Pod","status":{"phase":"Running"},"x":[{},[]]}})"
    "\n  \r\n"
    R"({"type":"BOOKMARK","object":{"kind":"Pod","metadata":{"resourceVersion":"7"}}})"
    R"({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","status":"Failure",)"
    R"x("message":"too old resource version: 1 (5)","reason":"Expired","code":410}})x"
    "\n";

// The last slice may be shorter, since substr clips it. Feeding stops at the first error because
// the decoder must not be fed again after one, so err must come in empty.
std::vector<WatchEvent> FeedInChunks(const std::string& data, size_t chunk, Error* err) {
  WatchDecoder decoder;
  std::vector<WatchEvent> events;
  for (size_t i = 0; i < data.size() && !*err; i += chunk) {
    *err = decoder.Feed(std::string_view(data).substr(i, chunk), [&](WatchEvent&& e) {
      events.push_back(std::move(e));
      return Error();
    });
  }
  return events;
}

// The network may cut the stream anywhere: every chunk size gives the same events.
TEST(WatchDecoderTest, SameEventsWhateverTheChunking) {
  // Runs from one byte per Feed up to the whole stream in a single Feed.
  for (size_t chunk = 1; chunk <= kStream.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    Error err;
    std::vector<WatchEvent> events = FeedInChunks(kStream, chunk, &err);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].type, WatchEventType::kAdded);
    EXPECT_EQ(events[0].object["metadata"]["name"], "a{\"}");
    EXPECT_EQ(events[1].object["status"]["phase"], "Running");
    EXPECT_EQ(events[2].type, WatchEventType::kBookmark);
    EXPECT_EQ(events[3].type, WatchEventType::kError);
    EXPECT_FALSE(ErrorOfEvent(events[0]));
    Error expired = ErrorOfEvent(events[3]);
    const StatusError* status = AsStatusError(expired);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->Code(), 410);
    EXPECT_EQ(status->Reason(), "Expired");
    // The text comes from the Status's "message" field, not from its reason or code.
    EXPECT_EQ(expired.Message(), R"x(too old resource version: 1 (5))x");
  }
}

TEST(WatchDecoderTest, WhatIsNotAnEventIsAnError) {
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"<html>", "watch stream: unexpected \"<\" between events"},
      // A byte that is not UTF-8 on its own is shown as U+FFFD.
      {"\xff{}", "watch stream: unexpected \"\xEF\xBF\xBD\" between events"},
      {R"({"type":"ADDED","object":{}} x)", "watch stream: unexpected \"x\" between events"},
      {R"({"kind":"Pod"})", "watch stream: an object that is not a watch event"},
      {R"({"type":"ADDED"})", "watch stream: an object that is not a watch event"},
      {R"({"type":"RENAMED","object":{}})", "watch stream: unknown event type \"RENAMED\""},
      {R"({"type":"ADDED","object":{"a":1,}})", "watch stream: an event that is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Error err;
    // The chunk size equals the input's length, so each case is one Feed.
    FeedInChunks(c.input, c.input.size(), &err);
    EXPECT_EQ(err.Message(), c.error);
  }
}

// An ERROR event is always an error, whatever code its Status gives (a success's included).
TEST(WatchDecoderTest, AnErrorEventIsAnErrorWhateverItsCode) {
  // Each case must fall back to 500 inside ErrorOfEvent. The string "410" and null are not
  // integers, and 200 and 205 lie outside 400 to 599. 4294967706 exceeds int but not int64 and is
  // above 599. 18446744073709551615 reads as int64 -1.
  for (const char* code : {R"(410)", R"(205)", R"(200)", R"("410")", R"(4294967706)",
                           R"(18446744073709551615)", R"(null)"}) {
    SCOPED_TRACE(code);
    WatchEvent event{
        .type = WatchEventType::kError,
        .object = nlohmann::json::parse(fmt::format(
            R"({{"kind":"Status","status":"Failure","message":"m","code":{}}})", code))};
    EXPECT_NE(AsStatusError(ErrorOfEvent(event)), nullptr);
  }
}

TEST(WatchDecoderTest, AStreamCutMidEventIsNoEventAndTheHandlersErrorStopsDecoding) {
  WatchDecoder decoder;
  int seen = 0;
  auto count = [&](WatchEvent&&) {
    ++seen;
    return Error();
  };
  // Dropping the last 10 bytes cuts inside the ERROR event's final "code" field. The three earlier
  // events complete, and the fourth stays buffered with depth above zero.
  ASSERT_FALSE(decoder.Feed(kStream.substr(0, kStream.size() - 10), count));
  EXPECT_EQ(seen, 3);
  EXPECT_TRUE(decoder.InEvent());

  WatchDecoder stopping;
  Error stop = Error::New("consumer gone");
  seen = 0;
  // The handler fails on the first event, so Feed returns that error at once although the chunk
  // holds four events.
  Error err = stopping.Feed(kStream, [&](WatchEvent&&) {
    ++seen;
    return stop;
  });
  EXPECT_TRUE(Is(err, stop));
  EXPECT_EQ(seen, 1);
}

TEST(WatchDecoderTest, AnOversizedEventIsRefused) {
  WatchDecoder decoder;
  // The "data" string is never closed, so depth stays above zero. After the one Feed, the buffered
  // prefix plus kMaxEventBytes of 'x' exceed the limit.
  std::string big =
      R"({"type":"ADDED","object":{"data":")" + std::string(WatchDecoder::kMaxEventBytes, 'x');
  Error err = decoder.Feed(big, [](WatchEvent&&) { return Error(); });
  EXPECT_EQ(err.Message(),
            fmt::format("watch stream: event larger than {} bytes", WatchDecoder::kMaxEventBytes));
}

}  // namespace
}  // namespace quillbay::k8s
