/*
 * Tests the text and JSON line formats, JSON escaping and number forms, CRC-32 against zlib,
 * Go-style quoting, and the fan-out of MultiSender and TeeWriter. MakeEvent stamps events with
 * eventtest::TestStart, and the expected "12:20:30" and "+02:00" follow from that start as LocalTm
 * converts it. RecordingWriter keeps every write so a test can count the writes per line.
 */
#include "common/o11y/senders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "common/o11y/crc32.h"
#include "common/o11y/escape.h"
#include "common/o11y/o11y_testing.h"

namespace quillbay::o11y {
namespace {

using namespace std::chrono_literals;

Event MakeEvent(std::vector<Pair> fields) {
  Event ev;
  ev.timestamp = eventtest::TestStart();
  for (auto& p : fields) ev.fields.Set(p.key, p.value);
  return ev;
}

std::string Text(const Event& ev, bool colour = false) {
  std::string out;
  AppendTextLine(out, ev, colour);
  return out;
}

TEST(TextLineTest, TraceMark) {
  struct Case {
    const char* what;
    std::optional<Value> trace_id;
    const char* want;
  } cases[] = {
      {"no trace id", std::nullopt, "12:20:30 unkwn 0.000ms n\n"},
      {"a trace id that is not a text", Value(12345), "12:20:30 unkwn 0.000ms n\n"},
      {"last five characters", Value("0af7651916cd43dd8448eb211c03f9a1"),
       "12:20:30 3f9a1 0.000ms n\n"},
      {"short id shown whole", Value("ab"), "12:20:30 ab 0.000ms n\n"},
      {"empty id", Value(""), "12:20:30  0.000ms n\n"},
  };
  for (const auto& c : cases) {
    Event ev = MakeEvent({Field("name", "n")});
    // Without a trace id the mark is "unkwn"; a number is not text to FindText, so it shows
    // "unkwn" too, and an empty id leaves two spaces.
    if (c.trace_id) ev.fields.Set("trace.trace_id", *c.trace_id);
    EXPECT_EQ(Text(ev), c.want) << c.what;
  }
  Event ev = MakeEvent({Field("name", "n")});
  // The codes 59 and 111 are the palette entries picked by the CRC-32 of "unkwn" and "n"; a change
  // to the palette or checksum changes them.
  EXPECT_EQ(Text(ev, true), "12:20:30 \33[1;38;5;59munkwn\33[0m 0.000ms \33[1;38;5;111mn\33[0m\n");
}

TEST(TextLineTest, HiddenFieldsAndValueForms) {
  Event ev = MakeEvent({
      Field("name", "claim"),
      Field("duration_ms", 12.3456),
      Field("service", "quillbay-runner"),
      Field("version", "1.0.0"),
      Field("trace.span_id", "x"),
      Field("meta.type", "worker_loop"),
      Field("metadata", "shown: only the prefix with the dot is hidden"),
      Field("app.wait", Duration(90s)),
      Field("app.ok", true),
      Field("app.ratio", 0.25),
      Field("app.nothing", Value()),
      Field("Upper", 1),
  });
  // 12.3456 rounds to 12.346; "Upper" sorts before "app." because upper-case letters come first in
  // byte order, and "metadata" is shown since only the "meta." prefix is hidden.
  EXPECT_EQ(Text(ev),
            "12:20:30 unkwn 12.346ms claim Upper=1 app.nothing=<nil> app.ok=true app.ratio=0.25 "
            "app.wait=1m30s metadata=shown: only the prefix with the dot is hidden\n");
  ev.fields.Set("duration_ms", 1e300);  // a caller's trace field can replace it
  // 1e300 overflows the 64-char buffer of to_chars, so these digits come from the fmt fallback.
  EXPECT_THAT(Text(ev),
              ::testing::StartsWith("12:20:30 unkwn 1000000000000000052504760255204420248"));
  // Text mode never writes an escape character.
  ev.fields.Set("error", "boom");
  EXPECT_EQ(Text(ev).find('\33'), std::string::npos);
  // Without colour the key "error" is written like any other key.
  EXPECT_THAT(Text(ev), ::testing::HasSubstr(" error=boom "));
}

TEST(JsonLineTest, MembersAndTime) {
  Event ev = MakeEvent({Field("name", "n"), Field("app.d", Duration(1500us)), Field("z", Value())});
  // 123456700 ns past the start gives the fraction ".1234567", trailing zeros dropped.
  ev.timestamp += 123456700ns;
  ev.sample_rate = 100;
  std::string out;
  AppendJsonLine(out, ev);
  // A Duration of 1500us is 1500000 in JSON, while the text line shows 90s as 1m30s;
  // "unknown_dataset" is the dataset an Event from MakeEvent carries.
  EXPECT_EQ(out, R"({"data":{"app.d":1500000,"name":"n","z":null},"samplerate":100,)"
                 R"("time":"2024-05-01T12:20:30.1234567+02:00","dataset":"unknown_dataset"})"
                 "\n");
  ev.dataset.clear();
  ev.sample_rate = 1;
  out.clear();
  // With rate 1 and an empty dataset, both members are left out.
  AppendJsonLine(out, ev);
  EXPECT_EQ(out, R"({"data":{"app.d":1500000,"name":"n","z":null},)"
                 R"("time":"2024-05-01T12:20:30.1234567+02:00"})"
                 "\n");
}

TEST(JsonTextTest, StringsEscapedLikeEncodingJson) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0!", 5), R"("nul\u0000!")"},
      {"é€😀", "\"é€😀\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},              // truncated sequence
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonTextTest, NumbersInShortestForm) {
  struct Case {
    Value in;
    const char* want;
  } cases[] = {
      {0.05, "0.05"},
      {2.0, "2"},
      {-0.0, "-0"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {std::nan(""), "null"},
      {int64_t{-42}, "-42"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {false, "false"},
  };
  // Doubles switch to exponent form from 1e21 upward and below 1e-6; NaN becomes null.
  for (const auto& c : cases) {
    std::string out;
    AppendJsonValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

TEST(Crc32Test, SameChecksumAsZlib) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(Crc32(""), 0u);
  std::string text;
  // Growing the text one byte at a time checks every length up to 300, at offsets 0, 1 and 5,
  // against zlib's crc32.
  for (int i = 0; i < 300; ++i) {
    text += static_cast<char>((i * 131 + 7) & 0xFF);
    for (size_t offset : {size_t{0}, size_t{1}, size_t{5}}) {
      // Offsets past the end are skipped; an offset equal to the length checks the empty text.
      if (offset > text.size()) continue;
      std::string_view s = std::string_view(text).substr(offset);
      uint32_t want = static_cast<uint32_t>(
          crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
      ASSERT_EQ(Crc32(s), want) << "length " << s.size() << " offset " << offset;
    }
  }
}

TEST(QuoteTest, GoQuotedForm) {
  EXPECT_EQ(Quote("task-id"), R"("task-id")");
  // Control and invalid bytes are written as \x escapes, while valid UTF-8 such as Cyrillic stays
  // as it is.
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01\xff"), R"("a\"b\\c\n\t\x01\xff")");
  EXPECT_EQ(Quote("ключ-é"), "\"ключ-é\"");
}

// Records each Write; a failing sink when fail is set.
class RecordingWriter final : public Sink {
 public:
  explicit RecordingWriter(bool fail = false) : fail_(fail) {}
  // The data is recorded before the failure is returned, so a failing sink still shows what it was
  // given.
  Error Write(std::string_view data) override {
    writes.emplace_back(data);
    return fail_ ? Error::New("disk full") : Error();
  }
  std::vector<std::string> writes;

 private:
  bool fail_;
};

TEST(MultiSenderTest, FansOutInOrder) {
  auto text = std::make_shared<RecordingWriter>();
  auto json = std::make_shared<RecordingWriter>();
  MultiSender multi;
  // Start before any AddSender reports the empty list.
  EXPECT_EQ(multi.Start().Message(), "no senders configured");
  multi.AddSender(std::make_unique<TextSender>(text, false));
  multi.AddSender(std::make_unique<JsonSender>(json));
  EXPECT_TRUE(multi.Start().ok());
  multi.Add(MakeEvent({Field("name", "n")}));
  EXPECT_THAT(text->writes, ::testing::ElementsAre("12:20:30 unkwn 0.000ms n\n"));
  ASSERT_EQ(json->writes.size(), 1u);  // one write per line
  EXPECT_EQ(json->writes[0].substr(0, 9), "{\"data\":{");
}

TEST(TeeWriterTest, SecondFailureNeverCostsTheFirstALine) {
  auto first = std::make_shared<RecordingWriter>();
  auto failing = std::make_shared<RecordingWriter>(true);
  // Whichever position the failing sink takes, the other sink gets the line and the failure is
  // returned.
  TeeWriter tee(first, failing);
  EXPECT_EQ(tee.Write("line\n").Message(), "disk full");
  TeeWriter reversed(failing, first);
  EXPECT_FALSE(reversed.Write("next\n").ok());
  EXPECT_THAT(first->writes, ::testing::ElementsAre("line\n", "next\n"));
}

}  // namespace
}  // namespace quillbay::o11y
