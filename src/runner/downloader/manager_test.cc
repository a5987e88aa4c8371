/*
 * Tests the download manager against an HTTPS test server. A fake resolver maps each os, arch and
 * version to a path on that server and to the SHA-256 of a small script body, and it records every
 * call. Each test builds a config with a scratch directory, a simulated clock and a recording
 * observability provider, then constructs the manager and waits for the first download. It then
 * announces versions or moves the clock, and checks the published table of agent paths, the files
 * on disk and the logged spans. The cleanup function returned with the manager ends each test.
 */
#include "runner/downloader/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/mutex.h"
#include "common/o11y/testing.h"
#include "runner/downloader/test_util.h"

namespace quillbay::downloader {
namespace {

using httpclient::testing::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testing;  // NOLINT

// Gives each binary its own body, so every checksum differs and ReadFile can tell which build was
// installed. For example, ("linux", "arm64", "1.9.0-aaa") gives "#!/bin/sh\necho linux arm64
// 1.9.0-aaa\n".
std::string BodyOf(const std::string& os, const std::string& arch, const std::string& version) {
  return fmt::format("#!/bin/sh\necho {} {} {}\n", os, arch, version);
}

// Releases by "<os>/<arch>/<version>", each served at that path. Records the calls.
class FakeReleases {
 public:
  FakeReleases(TestServer& server, std::string current) : server_(server), current_(current) {}

  Resolver AsResolver() {
    return [this](const Context&, const std::string& version, const std::string& os,
                  const std::string& arch) -> Result<runner::Release> {
      // An empty version asks for the current release, which resolves to current_. It is recorded
      // as "current", so the initial lookup stands apart from the per-platform resolves in
      // Calls().
      const std::string v = version.empty() ? current_ : version;
      const std::string id = fmt::format("{}/{}/{}", os, arch, v);
      MutexLock lock(mu_);
      calls_.push_back(version.empty() ? "current" : id);
      // Clearing failing_ on a match means only the next resolve of that id fails. Any later
      // resolve of the same id succeeds.
      if (failing_ == id) {
        failing_.clear();  // fails once
        return Error::New("resolve failed for " + id);
      }
      // The URL path "/<os>/<arch>/<version>" matches what Serve scripts. The checksum comes from
      // the same body, so a download of any other body fails verification.
      return runner::Release{server_.BaseURL() + "/" + id, Sha256Hex(BodyOf(os, arch, v)), v};
    };
  }
  // Serves the binaries of version for the platforms.
  void Serve(const std::string& version, const Platforms& platforms) {
    for (const auto& [os, archs] : platforms) {
      for (const auto& arch : archs) {
        // PublishesNothingWhenOnePlatformFails scripts a path again for each extra download of it.
        server_.Script(fmt::format("/{}/{}/{}", os, arch, version),
                       {{200, BodyOf(os, arch, version)}});
      }
    }
  }
  // Only one id can be armed at a time; a second call replaces the first.
  void FailOnce(const std::string& id) {
    MutexLock lock(mu_);
    failing_ = id;
  }
  // Returns a copy taken under the lock, so the test can inspect it while the manager's threads
  // keep calling the resolver.
  std::vector<std::string> Calls() {
    MutexLock lock(mu_);
    return calls_;
  }

 private:
  TestServer& server_;
  std::string current_;
  Mutex mu_;
  // Written from the resolver, which runs on the manager's side, and read by the test thread;
  // hence the mutex.
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::string failing_ GUARDED_BY(mu_);
};

class ManagerTest : public httpclient::testing::TestServerSuite {
 protected:
  void SetUp() override {
    TestServerSuite::SetUp();
    // The manager's spans go to provider_ only through this context; AwaitDownloads and AwaitSpans
    // read them from there.
    ctx_ = o11y::WithProvider(Context::Background(), provider_);
  }

  ManagerConfig Config(std::string directory) {
    ManagerConfig config;
    config.directory = std::move(directory);
    config.supported_platforms = kPlatforms;
    config.resolver = releases_.AsResolver();
    config.ca_file = server().CAFile();
    config.clock = &clock_;
    return config;
  }
  // Waits (real time) until n more download passes have been logged or published.
  void AwaitDownloads(size_t total) {
    ASSERT_TRUE(provider_->AwaitSpans("agent: download_task_agent", total));
  }

  // One OS with two architectures, so each pass resolves twice and each table holds two entries.
  const Platforms kPlatforms{{"linux", {"amd64", "arm64"}}};
  // Retry waits and removal delays only elapse when a test advances this clock.
  SimulatedClock clock_;
  ScratchDir scratch_;
  // Any request with an empty version resolves to "1.9.0-aaa".
  FakeReleases releases_{server(), "1.9.0-aaa"};
  std::shared_ptr<o11y::testing::RecordingProvider> provider_ =
      std::make_shared<o11y::testing::RecordingProvider>();
  Context ctx_ = Context::Background();
};

TEST_F(ManagerTest, SwitchesToNewerVersionsOnlyAndRemovesOldBinariesLater) {
  releases_.Serve("1.9.0-aaa", kPlatforms);
  auto made = DownloadManager::New(ctx_, Config(scratch_.path()));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto [manager, cleanup] = std::move(made).value();
  // WaitForInitialDownload and cleanup return an error that tests false on success.
  ASSERT_FALSE(manager->WaitForInitialDownload(ctx_));
  const AgentPaths v1 = manager->GetTaskAgents().table();
  // Installed layout: "<directory>/<os>_<arch>_<version>/quillbay-agent".
  const std::string v1_amd64 = scratch_.path() + "/linux_amd64_1.9.0-aaa/quillbay-agent";
  EXPECT_EQ(v1.at("linux").at("amd64"), v1_amd64);
  EXPECT_EQ(ReadFile(v1.at("linux").at("arm64")), BodyOf("linux", "arm64", "1.9.0-aaa"));

  // Byte-wise order: only the last one is newer than 1.9.0-aaa.
  releases_.Serve("1.9.0-aab", kPlatforms);
  // Versions compare byte by byte. "1.10.0-aaa" is older than "1.9.0-aaa" because '1' < '9' at the
  // third byte. "1.0" and "" are not newer either. Only "1.9.0-aab" wins, at its last byte, so
  // only it adds resolves.
  for (const char* v : {"1.10.0-aaa", "1.9.0-aaa", "1.0", "", "1.9.0-aab"}) {
    ASSERT_FALSE(manager->NotifyPotentialNewVersion(ctx_, v));
  }
  AwaitDownloads(4);
  // One "current" lookup, then one resolve per platform for each version that was downloaded: five
  // calls in all.
  EXPECT_THAT(releases_.Calls(),
              ElementsAre("current", "linux/amd64/1.9.0-aaa", "linux/arm64/1.9.0-aaa",
                          "linux/amd64/1.9.0-aab", "linux/arm64/1.9.0-aab"));
  // Published as a whole (the last download comes before the swap).
  while (manager->GetTaskAgents().table() == v1) std::this_thread::yield();
  const AgentPaths v2 = manager->GetTaskAgents().table();
  EXPECT_EQ(v2.at("linux").at("arm64"), scratch_.path() + "/linux_arm64_1.9.0-aab/quillbay-agent");

  // The old binaries go two minutes after the switch; their directories and links stay.
  ASSERT_TRUE(clock_.AwaitTimerAt(clock_.Now() + kRemovalDelay));
  // One second short of the deadline the old binary must still exist; the next second fires the
  // timer.
  clock_.Advance(kRemovalDelay - std::chrono::seconds(1));
  EXPECT_TRUE(Exists(v1_amd64));
  clock_.Advance(std::chrono::seconds(1));
  for (const auto& [arch, path] : v1.at("linux")) {
    EXPECT_FALSE(Exists(path)) << arch;
    // Only the binary is removed; the sibling "quillbay" entry in the same directory is checked to
    // remain.
    EXPECT_TRUE(Exists(std::filesystem::path(path).parent_path() / "quillbay")) << arch;
  }
  EXPECT_TRUE(Exists(v2.at("linux").at("amd64")));
  EXPECT_FALSE(cleanup(ctx_));
}

TEST_F(ManagerTest, PublishesNothingWhenOnePlatformFails) {
  releases_.Serve("1.9.0-aaa", kPlatforms);
  // The first pass fails for arm64 and is tried again at once: the wait ends after the second.
  releases_.Serve("1.9.0-aaa", {{"linux", {"amd64"}}});  // the second pass downloads it again
  // The first arm64 resolve of the initial pass errors; the immediate retry succeeds.
  releases_.FailOnce("linux/arm64/1.9.0-aaa");
  auto made = DownloadManager::New(ctx_, Config(scratch_.path()));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto [manager, cleanup] = std::move(made).value();
  ASSERT_FALSE(manager->WaitForInitialDownload(ctx_));
  const AgentPaths v1 = manager->GetTaskAgents().table();
  ASSERT_EQ(v1.at("linux").size(), 2u);

  releases_.Serve("2.0.0", kPlatforms);
  releases_.FailOnce("linux/arm64/2.0.0");
  ASSERT_FALSE(manager->NotifyPotentialNewVersion(ctx_, "2.0.0"));
  // Two failure spans: one from the initial pass and one from the 2.0.0 attempt. The last one
  // carries the 2.0.0 error.
  ASSERT_TRUE(provider_->AwaitSpans("Unable to download task agent", 2));
  const auto logged = provider_->SpansNamed("Unable to download task agent");
  EXPECT_THAT(logged.back().Text("error"),
              HasSubstr("error resolving task-agent version=\"linux::arm64::2.0.0\" os=\"linux\" "
                        "arch=\"arm64\": resolve failed"));
  // amd64 of 2.0.0 succeeded but arm64 did not, so the old table stays in place.
  EXPECT_EQ(manager->GetTaskAgents().table(), v1);
  // No table was replaced, so no removal timer was set.
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "nothing superseded, nothing to remove";

  // After the first success a failed version is dropped; announcing it again tries again.
  releases_.Serve("2.0.0", kPlatforms);
  // Announcing the same version again after its failure starts a fresh attempt.
  ASSERT_FALSE(manager->NotifyPotentialNewVersion(ctx_, "2.0.0"));
  while (manager->GetTaskAgents().table() == v1) std::this_thread::yield();
  EXPECT_EQ(manager->GetTaskAgents().table().at("linux").at("arm64"),
            scratch_.path() + "/linux_arm64_2.0.0/quillbay-agent");
  EXPECT_FALSE(cleanup(ctx_));
}

TEST_F(ManagerTest, CleanupRemovesDownloadsAndTheDirectoryItMade) {
  // Runs once with a configured directory and once with an empty one, which makes the manager
  // create its own.
  for (bool own_dir : {false, true}) {
    SCOPED_TRACE(own_dir ? "temporary directory" : "configured directory");
    // Clears the previous iteration's scripted responses before serving again.
    server().Reset();
    releases_.Serve("1.9.0-aaa", kPlatforms);
    auto made = DownloadManager::New(ctx_, Config(own_dir ? "" : scratch_.path() + "/bin"));
    ASSERT_TRUE(made.ok()) << made.error().Message();
    auto [manager, cleanup] = std::move(made).value();
    ASSERT_FALSE(manager->WaitForInitialDownload(ctx_));
    const std::string amd64 = manager->GetTaskAgents().table().at("linux").at("amd64");
    // The directory that holds the per-version subdirectories.
    const auto root = std::filesystem::path(amd64).parent_path().parent_path();
    ASSERT_TRUE(Exists(amd64));

    ASSERT_FALSE(cleanup(ctx_));
    EXPECT_FALSE(Exists(amd64));
    EXPECT_FALSE(Exists(std::filesystem::path(amd64).parent_path()));
    // Cleanup removes the root only when the manager created it; a configured directory survives.
    EXPECT_EQ(Exists(root), !own_dir);
    // After cleanup, announcing a version reports a closed channel.
    EXPECT_TRUE(Is(manager->NotifyPotentialNewVersion(ctx_, "3.0.0"), ChanClosed()));
  }
}

TEST_F(ManagerTest, ConstructionFailures) {
  // A regular file here makes "file/bin" impossible to create, because its parent is not a
  // directory.
  std::ofstream(scratch_.path() + "/file") << "x";
  struct Case {
    std::string directory;
    bool resolves;
    const char* error;
  } cases[] = {
      {scratch_.path() + "/file/bin", true,
       "error creating download manager: could not create bin dir: "},
      {scratch_.path() + "/bin", false, "error resolving initial task agent version: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ManagerConfig config = Config(c.directory);
    if (!c.resolves) {
      config.resolver = [](const Context&, const std::string&, const std::string&,
                           const std::string&) -> Result<runner::Release> {
        return Error::New("boom");
      };
    }
    auto made = DownloadManager::New(ctx_, config);
    ASSERT_FALSE(made.ok());
    // A prefix match, since the first message continues with the operating system's error text.
    EXPECT_EQ(made.error().Message().rfind(c.error, 0), 0u) << made.error().Message();
  }
}

TEST_F(ManagerTest, StopsPromptlyWhenTheServiceContextEnds) {
  // Nothing is served for the initial version (the server's default body fails the checksum):
  // the loop waits between tries.
  auto [ctx, cancel] = WithCancel(ctx_);
  auto made = DownloadManager::New(ctx, Config(scratch_.path()));
  ASSERT_TRUE(made.ok()) << made.error().Message();
  auto [manager, cleanup] = std::move(made).value();
  // Waits until the loop is sleeping on its retry timer, so the cancel below lands during that
  // wait.
  ASSERT_TRUE(clock_.AwaitTimers(1));
  cancel();
  // Cancelling the service context ends the initial wait with a context error.
  EXPECT_TRUE(IsContextError(manager->WaitForInitialDownload(ctx)));
  EXPECT_FALSE(cleanup(ctx_));  // joins the loop
  // Nothing ever verified, so no agents were published.
  EXPECT_TRUE(manager->GetTaskAgents().empty());
}

}  // namespace
}  // namespace quillbay::downloader
