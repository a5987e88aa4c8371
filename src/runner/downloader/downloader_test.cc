/*
 * Exercises Downloader against a scripted HTTPS test server with a simulated clock, so the pauses
 * between eleven tries cost no real time. The tests cover retries and the try limit, and that only
 * verified binaries reach the final path, with mode 0755 and the link. They also check that
 * leftovers are replaced, the layouts PathFor derives, that cancellation ends a transfer without a
 * second request, and that URL credentials stay out of errors.
 */
#include "runner/downloader/downloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/httpclient/download.h"
#include "runner/downloader/test_util.h"

namespace quillbay::downloader {
namespace {

using httpclient::testing::Answer;
using ::testing::HasSubstr;
using namespace testing;  // NOLINT

constexpr char kBody[] = "#!/bin/sh\necho task-agent 1.2.3\n";
// Its "::" parts give the per-version directory "linux_amd64_1.2.3-abc" seen in the expected
// paths.
constexpr char kKey[] = "linux::amd64::1.2.3-abc";

class DownloaderTest : public httpclient::testing::TestServerSuite {
 protected:
  // Each Downloader made here trusts the test server's CA and pauses on clock_. EXPECT_TRUE is
  // used rather than ASSERT_TRUE because gtest's ASSERT macros need a void function.
  std::unique_ptr<Downloader> Make(std::string directory) {
    DownloaderConfig config;
    config.directory = std::move(directory);
    config.user_agent = "Quillbay-runner/test";
    config.ca_file = server().CAFile();
    config.clock = &clock_;
    Result<std::unique_ptr<Downloader>> d = Downloader::New(std::move(config));
    EXPECT_TRUE(d.ok()) << d.error().Message();
    return std::move(d).value();
  }

  // Runs Download on another thread, advancing the clock through its pauses between tries.
  Result<std::string> Run(Downloader& d, const std::string& url, const std::string& checksum,
                          const Context& ctx = Context::Background()) {
    // done tells DriveRetries when to stop; out is written by the thread before join returns.
    std::atomic<bool> done{false};
    Result<std::string> out = Error::New("not run");
    std::thread t([&] {
      out = d.Download(ctx, url, checksum, kKey);
      done = true;
    });
    DriveRetries(clock_, [&] { return done.load(); });
    t.join();
    return out;
  }

  SimulatedClock clock_;
  ScratchDir scratch_;
};

TEST_F(DownloaderTest, TriesUntilVerifiedAndPublishesOnlyVerifiedBinaries) {
  const std::string good = Sha256Hex(kBody);
  std::string upper = good;
  // Upper-casing the hex digits keeps the right digest but never equals the lower-case one, so all
  // 11 tries fail.
  for (char& c : upper) c = static_cast<char>(toupper(c));
  const Answer ok{200, kBody};
  const Answer not_found{404, "no such release"};
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::string checksum;
    // The number of requests the server saw, one per try.
    size_t requests;
    const char* error;  // empty: success
  } cases[] = {
      {"first try", {ok}, good, 1, ""},
      {"after transient failures", {{500, "oops"}, not_found, ok}, good, 3, ""},
      {"upper-case checksum never matches", std::vector<Answer>(11, ok), upper, 11, "sha265(\""},
      {"404 on every try", std::vector<Answer>(11, not_found), good, 11,
       "unexpected status: 404 Not Found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh script and an empty directory, so request counts and files do not
    // carry over.
    server().Reset();
    ScratchDir dir;
    auto d = Make(dir.path());
    server().Script("/agent", c.answers);
    // A pre-signed address: its query must not reach errors or spans.
    Result<std::string> path =
        Run(*d, server().BaseURL() + "/agent?X-Signature=s3cr3t", c.checksum);
    const std::string target = dir.path() + "/linux_amd64_1.2.3-abc/quillbay-agent";
    EXPECT_EQ(server().Requests().size(), c.requests);
    // On success the temporary file was renamed; on failure it was unlinked.
    EXPECT_FALSE(Exists(target + ".tmp"));
    if (*c.error != '\0') {
      ASSERT_FALSE(path.ok());
      EXPECT_THAT(path.error().Message(), HasSubstr(c.error));
      EXPECT_THAT(path.error().Message(), ::testing::Not(HasSubstr("s3cr3t")));
      EXPECT_FALSE(Exists(target)) << "an unverified binary is in place";
      continue;
    }
    ASSERT_TRUE(path.ok()) << path.error().Message();
    EXPECT_EQ(*path, target);
    EXPECT_EQ(ReadFile(target), kBody);
    // 0755 comes from fchmod after verification, which the umask does not affect.
    EXPECT_EQ(Mode(target), 0755u);
    EXPECT_EQ(std::filesystem::read_symlink(dir.path() + "/linux_amd64_1.2.3-abc/quillbay"),
              target);
    EXPECT_EQ(server().Requests().back().Header("User-Agent"), "Quillbay-runner/test");
  }
}

TEST_F(DownloaderTest, ReplacesLeftoverTemporaryFileAndLink) {
  auto d = Make(scratch_.path());
  const std::string target = d->PathFor(kKey);
  std::filesystem::create_directories(std::filesystem::path(target).parent_path());
  {
    // Longer than kBody, so the test shows the file is replaced rather than overwritten in part.
    std::ofstream(target + ".tmp") << std::string(100000, 'x');  // a crash mid-transfer
    std::ofstream(target + ".other") << "old";
  }
  // A link already pointing at another file, which the new link's rename must replace.
  std::filesystem::create_symlink(target + ".other",
                                  std::filesystem::path(target).parent_path() / "quillbay");
  server().Script("/agent", {{200, kBody}});
  Result<std::string> path = Run(*d, server().BaseURL() + "/agent", Sha256Hex(kBody));
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(ReadFile(target), kBody);
  EXPECT_FALSE(Exists(target + ".tmp"));
  EXPECT_EQ(std::filesystem::read_symlink(std::filesystem::path(target).parent_path() / "quillbay"),
            target);
}

TEST_F(DownloaderTest, DirectoryLayouts) {
  struct Case {
    std::string directory;  // "{}" stands for the scratch directory
    std::string expected;   // "{}" as above; "<temp>" for the downloader's own directory
  } cases[] = {
      {"{}/bin", "{}/bin/linux_amd64_1.2.3-abc/quillbay-agent"},
      {"{}/agents/%s/v", "{}/agents/linux_amd64_1.2.3-abc/v/quillbay-agent"},
      {"{}/a/%s/%s", "{}/a/%s/%s/quillbay-agent"},  // not exactly one "%s": left as it is
      {"", "<temp>/linux_amd64_1.2.3-abc/quillbay-agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    auto fill = [&](std::string s) {
      // Replaces every "{}" with the scratch path.
      for (size_t at; (at = s.find("{}")) != std::string::npos;) s.replace(at, 2, scratch_.path());
      return s;
    };
    auto d = Make(fill(c.directory));
    std::string expected = fill(c.expected);
    if (c.directory.empty()) {
      ASSERT_THAT(d->TempDir(), HasSubstr("quillbay-runner"));
      EXPECT_EQ(Mode(d->TempDir()), 0755u);
      // Six is the length of "<temp>", which starts the expected string.
      expected.replace(0, 6, d->TempDir());
      std::filesystem::remove_all(d->TempDir());
    } else {
      EXPECT_EQ(d->TempDir(), "");
      // Without "%s", find returns npos and substr(0, npos) keeps the whole string, so base is the
      // created directory in both kinds of case.
      const std::string base = fill(c.directory).substr(0, fill(c.directory).find("%s"));
      EXPECT_TRUE(std::filesystem::is_directory(base));
    }
    EXPECT_EQ(d->PathFor(kKey), expected);
  }
}

TEST_F(DownloaderTest, UncreatableDirectoryFails) {
  std::ofstream(scratch_.path() + "/file") << "x";
  DownloaderConfig config;
  // A regular file inside the path makes creating the directories fail.
  config.directory = scratch_.path() + "/file/bin";
  Result<std::unique_ptr<Downloader>> d = Downloader::New(config);
  ASSERT_FALSE(d.ok());
  EXPECT_THAT(d.error().Message(), HasSubstr("could not create bin dir: "));
}

TEST_F(DownloaderTest, CancellationStopsTransferMidBodyWithoutRetrying) {
  auto d = Make(scratch_.path());
  server().Script("/agent", {{200, std::string(200000, 'a'), {}, 0, 30}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is copied into the task; Download runs on its own thread while this one cancels.
  auto result = std::async(std::launch::async, [&, c = ctx] {
    return d->Download(c, server().BaseURL() + "/agent", Sha256Hex("x"), kKey);
  });
  while (server().Requests().empty()) std::this_thread::yield();
  cancel();
  Result<std::string> path = result.get();
  ASSERT_FALSE(path.ok());
  // The context's own error is returned and marked permanent, which is why a single request is
  // expected below.
  EXPECT_TRUE(IsContextError(path.error())) << path.error().Message();
  EXPECT_FALSE(Exists(d->PathFor(kKey)));
  EXPECT_FALSE(Exists(d->PathFor(kKey) + ".tmp"));
  EXPECT_EQ(server().Requests().size(), 1u);
}

TEST(RedactURLTest, DropsQueryAndUserInformation) {
  EXPECT_EQ(RedactURL("https://u:p@cdn.example/a/b?sig=1#f"),
            "https://REDACTED@cdn.example/a/b?REDACTED");
  EXPECT_EQ(RedactURL("https://cdn.example/a@b"), "https://cdn.example/a@b");
}

TEST_F(DownloaderTest, StreamingDownloadReportsSinkErrors) {
  server().Script("/agent", {{200, kBody}});
  const Error full = Error::New("no space left on device");
  httpclient::DownloadOptions options;
  options.ca_file = server().CAFile();
  // Every write fails. Download must pass that very error back so Is can match it.
  FuncSink sink([&](std::string_view) { return full; });
  Error err =
      httpclient::Download(Context::Background(), server().BaseURL() + "/agent", sink, options);
  EXPECT_TRUE(Is(err, full)) << err.Message();
}

}  // namespace
}  // namespace quillbay::downloader
