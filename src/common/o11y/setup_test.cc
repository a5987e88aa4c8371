/*
 * Tests Load end to end through a writer that captures standard error. The level cases check which
 * event kinds each level writes, for a trace id on either side of the rate-100 threshold. The key
 * cases check what each level's key function returns. The file tests run in a LogFileFixture
 * directory with its clock. They check that standard error and the log file carry the same lines,
 * that the file rotates into a gzip archive past one megabyte, and that no file appears for "-",
 * for an empty path, or under the none format.
 */
#include "common/o11y/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>

#include "common/o11y/logfile_testing.h"
#include "common/o11y/o11y_testing.h"
#include "common/o11y/trace.h"

namespace quillbay::o11y {
namespace {

using eventtest::SplitLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Collects what would go to standard error.
class StringWriter final : public Sink {
 public:
  // Appends the data and returns an empty Error, meaning no failure.
  Error Write(std::string_view data) override {
    text += data;
    return Error();
  }
  std::string text;
};

// The events of the runner that levels tell apart; each is one span named after its row.
void EmitEveryKind(const Context& trace) {
  // Each row is its own span under the trace, so its sampling key depends only on its own fields
  // while all rows share the trace id that decides the rate-100 cut. Raw fields keep keys such as
  // "meta.type" exactly as written, which is how the key functions look them up.
  auto span = [&](const char* name, std::vector<Pair> raw, const Error& err) {
    auto [ctx, s] = StartSpan(trace, name);
    for (const auto& p : raw) s->AddRawField(p.key, p.value);
    End(s, &err);
  };
  Error none;
  // This loop carries an error, so every level keeps it.
  span("loop failed", {Field("meta.type", "worker_loop")}, Error::New("claim: 500"));
  span("loop idle", {Field("meta.type", "worker_loop")}, none);
  span("loop no work", {Field("meta.type", "worker_loop")}, NewWarning("no work"));
  // A warning other than the two idle ones gets the empty key and is kept at info and warn
  // whatever the trace id.
  span("loop terminated", {Field("meta.type", "worker_loop")}, NewWarning("terminated"));
  span("ready probe",
       {Field("meta.type", "http_server"), Field("http.server_name", "admin"),
        Field("http.route", "/ready"), Field("http.status_code", 200)},
       none);
  span("api call",
       {Field("meta.type", "http_client"), Field("http.client_name", "runner"),
        Field("http.route", "/api/v3/runner/claim"), Field("http.status_code", 200)},
       none);
  Log(trace, "log line", {Field("task_id", "t1")});
  // The pair lands under app.error rather than "error", so it counts as a plain log: always
  // written at debug and info, squelched at warn and error.
  Log(trace, "log with error pair", {Field("error", "stored as app.error")});
}

// Trace ids on either side of the rate-100 threshold (CRC-32 below and above 4294967295/100).
constexpr const char* kDroppedAt100 = "00000000000000000000000000003039";
constexpr const char* kKeptAt100 = "000000000000000000000000000e7263";

// At info the dropped id loses exactly the rate-100 kinds: the idle loop, "no work" and the ready
// probe. At warn, plain logs and the idle loop are gone even at the kept id, because warn
// squelches worker loops that carry no warning.
TEST(LevelTest, WhatEachLevelWrites) {
  const std::set<std::string> all = {"loop failed",     "loop idle",          "loop no work",
                                     "loop terminated", "ready probe",        "api call",
                                     "log line",        "log with error pair"};
  struct Case {
    const char* level;
    const char* trace_id;
    std::set<std::string> want;
  } cases[] = {
      {"debug", kDroppedAt100, all},
      {"info",
       kDroppedAt100,
       {"loop failed", "loop terminated", "api call", "log line", "log with error pair"}},
      {"info", kKeptAt100, all},
      {"warn", kDroppedAt100, {"loop failed", "loop terminated", "api call"}},
      {"warn",
       kKeptAt100,
       {"loop failed", "loop no work", "loop terminated", "ready probe", "api call"}},
      {"error", kDroppedAt100, {"loop failed"}},
      {"error", kKeptAt100, {"loop failed"}},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<StringWriter>();
    // JSON lets each line be parsed for its name and global fields; "-" keeps any file out of the
    // case.
    O11ySettings settings{c.level, "json", "-"};
    auto rt = settings.Load("1.0.0", "agent", {out});
    ASSERT_TRUE(rt.ok()) << rt.error().Message();
    // The propagated trace id fixes the sampling outcome for every span in the case.
    PropagationContext prop{std::string("1;trace_id=") + c.trace_id, {}};
    auto [trace, root] = FromContext(rt->ctx).Helpers().InjectPropagation(rt->ctx, prop);
    EmitEveryKind(trace);
    rt->cleanup(rt->ctx);

    std::set<std::string> got;
    for (const auto& line : SplitLines(out->text)) {
      auto j = nlohmann::json::parse(line);
      got.insert(j["data"]["name"].get<std::string>());
      // Every written line carries all three global fields; mode appears because it is not empty.
      EXPECT_EQ(j["data"]["mode"], "agent");
      EXPECT_EQ(j["data"]["service"], "quillbay-runner");
      EXPECT_EQ(j["data"]["version"], "1.0.0");
    }
    EXPECT_EQ(got, c.want) << c.level << " " << c.trace_id;
  }
}

TEST(LevelTest, SamplingKeys) {
  auto fields = [](std::vector<Pair> pairs) {
    Fields f;
    for (auto& p : pairs) f.Set(p.key, p.value);
    return f;
  };
  Fields probe = fields({Field("meta.type", "http_server"), Field("http.server_name", "admin"),
                         Field("http.route", "/live"), Field("http.status_code", 200)});
  Fields call = fields({Field("meta.type", "http_client"), Field("http.client_name", "runner"),
                        Field("http.route", "/api/v2/step/start"), Field("http.status_code", 503)});
  Fields loop = fields({Field("meta.type", "worker_loop")});
  Fields no_content = fields({Field("warning", "no content"), Field("meta.type", "worker_loop")});
  Fields other_warning = fields({Field("warning", "terminated")});
  // An error plus an idle warning gives the empty key at every level.
  Fields failed = fields({Field("error", "boom"), Field("warning", "no work")});
  // Only app.error is set, so "error" is absent: info keeps it, while warn and error squelch it.
  Fields plain = fields({Field("app.error", "a pair, not a failure")});

  EXPECT_EQ(HttpSampleKey(probe), "admin /live 200");
  EXPECT_EQ(HttpSampleKey(call), "runner /api/v2/step/start 503");
  struct Case {
    const Fields* f;
    const char* info;
    const char* warn;
    const char* error;
  } cases[] = {
      {&probe, "admin /live 200", "admin /live 200", "squelch"},
      {&call, "runner /api/v2/step/start 503", "runner /api/v2/step/start 503", "squelch"},
      {&loop, "worker_loop", "squelch", "squelch"},
      {&no_content, "no content", "no content", "squelch"},
      {&other_warning, "", "", "squelch"},
      {&failed, "", "", ""},
      {&plain, "", "squelch", "squelch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InfoSampleKey(*c.f), c.info) << c.info;
    EXPECT_EQ(WarnSampleKey(*c.f), c.warn) << c.warn;
    EXPECT_EQ(ErrorSampleKey(*c.f), c.error) << c.error;
  }
  EXPECT_FALSE(SamplingForLevel("debug")->sample);
  // The error level's squelch entry is the largest uint32_t.
  EXPECT_EQ(SamplingForLevel("error")->rates.at("squelch"), 4294967295u);
  EXPECT_THAT(SamplingForLevel("trace").error().Message(), HasSubstr("unknown log level"));
  EXPECT_TRUE((O11ySettings{"debug", "text", "-"}.IsDebug()));
  EXPECT_FALSE(O11ySettings().IsDebug());
}

class SetupFileTest : public LogFileFixture {};

// In text format mode is printed but version and service are not, even though all three are global
// fields. The file gets only the first two lines, because the third is logged after clean-up
// closed the file.
TEST_F(SetupFileTest, EveryLineGoesToStderrAndTheFile) {
  auto err_out = std::make_shared<StringWriter>();
  std::string path = dir_ + "/logs/runner.log";
  auto rt = O11ySettings{"info", "text", path}.Load("1.0.0", "agent", {err_out, &clock_});
  ASSERT_TRUE(rt.ok());
  Log(rt->ctx, "runner: started", {Field("resource_class", "default")});
  LogError(rt->ctx, "claim", Error::New("boom"));
  rt->cleanup(rt->ctx);
  Log(rt->ctx, "after clean-up");  // the file is closed; standard error still gets it

  auto lines = SplitLines(err_out->text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr(" runner: started app.resource_class=default mode=agent "));
  EXPECT_THAT(lines[0], Not(HasSubstr("version=")));
  EXPECT_THAT(lines[0], Not(HasSubstr(" service=")));
  EXPECT_EQ(Read(path), lines[0] + "\n" + lines[1] + "\n");
  // The log file is created with mode 0600, and its missing parent directory with 0755.
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir_ + "/logs"), 0755u);
}

// 1100 lines of about a kilobyte each pass the one-megabyte limit once, so exactly one archive
// appears, named from the fixture's clock.
TEST_F(SetupFileTest, FileRotatesPastOneMegabyte) {
  auto err_out = std::make_shared<StringWriter>();
  std::string path = dir_ + "/runner.log";
  auto rt = O11ySettings{"debug", "json", path}.Load("1.0.0", "agent", {err_out, &clock_});
  ASSERT_TRUE(rt.ok());
  std::string filler(1000, 'x');
  for (int i = 0; i < 1100; ++i) Log(rt->ctx, "filler", {Field("i", i), Field("text", filler)});
  rt->cleanup(rt->ctx);

  EXPECT_THAT(List(dir_), ElementsAre("runner-2024-05-01T10-20-30.000.log.gz", "runner.log"));
  std::string rotated = Gunzip(dir_ + "/runner-2024-05-01T10-20-30.000.log.gz");
  EXPECT_LE(rotated.size(), 1u << 20);
  EXPECT_GT(rotated.size() + Read(path).size(), 1u << 20);
  // The archive followed by the live file equals what standard error got, so rotation loses and
  // reorders no line.
  EXPECT_EQ(rotated + Read(path), err_out->text);
}

// Runs inside the fixture directory so a relative "runner.log" would land there; the directory
// must stay empty in every case.
TEST_F(SetupFileTest, NoFileWithDashAndNothingAtAllWithNone) {
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof(old_cwd)), nullptr);
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  struct Case {
    O11ySettings settings;
    bool writes;
  } cases[] = {
      {{"debug", "text", "-"}, true},
      {{"debug", "text", ""}, true},
      {{"debug", "none", "runner.log"}, false},
  };
  for (const auto& c : cases) {
    auto err_out = std::make_shared<StringWriter>();
    auto rt = c.settings.Load("1.0.0", "agent", {err_out, &clock_});
    ASSERT_TRUE(rt.ok());
    Log(rt->ctx, "hello");
    LogError(rt->ctx, "failed", Error::New("boom"));
    rt->cleanup(rt->ctx);
    // Format none writes nothing, not even to standard error.
    EXPECT_EQ(err_out->text.empty(), !c.writes) << c.settings.format;
    EXPECT_THAT(List(dir_), IsEmpty()) << c.settings.file;
  }
  ASSERT_EQ(::chdir(old_cwd), 0);
}

}  // namespace
}  // namespace quillbay::o11y
