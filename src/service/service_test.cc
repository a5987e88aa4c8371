/*
 * Tests Add by running what it registers, with a fake runner API behind the injected transport, a
 * loopback HTTP server for the task-agent binary, a fake driver whose tasks block until released
 * and a simulated clock for every timed wait. The fixture's config has two resource classes and
 * two workers. The first test reads started tasks and recorded spans to see which loops and
 * workers exist. The second makes the download manager fail in two ways and checks the wrapped
 * message.
 */
#include "service/service.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/chan.h"
#include "common/o11y/testing.h"
#include "runner/testing/fake_api.h"

namespace quillbay::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kBinary = "#!/bin/sh\nexit 0\n";
constexpr const char* kBinarySHA256 =
    "306c6ca7407560340797866e077e053627ad409277d1b9da58106fce4cf717cb";

// Serves kBinary over plain HTTP on a loopback port, to every request, until destroyed. The
// downloader fetches binaries itself rather than through the runner API transport.
class BinaryServer {
 public:
  BinaryServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // addr.sin_port is zero from value-initialisation, so bind takes a free port chosen by the
    // kernel and getsockname writes it back into addr; a failure only marks the test failed and
    // construction goes on.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on a loopback port";
    }
    port_ = ntohs(addr.sin_port);
    // Started after port_ is set; the thread only touches fd_, which the destructor closes after
    // joining it.
    thread_ = std::thread([this] { Serve(); });
  }
  ~BinaryServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    // Joined before close so the serving thread never calls accept on a descriptor that is already
    // closed.
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/agent", port_); }

 private:
  void Serve() {
    for (;;) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // After shutdown, accept fails, which is the only way out of the loop.
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      // Reads only up to the end of the headers; the method, path and any body are ignored and
      // every request gets the same answer, even one cut short by EOF or a read error.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(conn, buf, sizeof(buf));
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string body = kBinary;
      // Content-Length plus Connection: close tell the client where the body ends; each connection
      // carries one request.
      std::string response =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                      body.size(), body);
      // Repeats write until the whole response is out, since a write may take only part of it.
      for (std::string_view rest = response; !rest.empty();) {
        const ssize_t n = ::write(conn, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      ::close(conn);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Runner API: resolves the current release to the binary server (or answers release_status)
// and hands out a task on every claim.
std::shared_ptr<runner::testing::FakeRunnerAPI> ReleaseAPI(const std::string& binary_url,
                                                           int release_status) {
  auto api = std::make_shared<runner::testing::FakeRunnerAPI>();
  // A non-200 status gets an empty body; the 200 body's version "1.0.0" is what names the download
  // directory checked in the first test.
  api->Answer(runner::testing::kRelease, release_status,
              release_status != 200
                  ? ""
                  : fmt::format(R"({{"url":"{}","checksum":"{}","version":"1.0.0"}})", binary_url,
                                kBinarySHA256));
  return api;
}

struct PassingCheck : driver::ConstraintCheck {
  bool Passes(const Context&) override { return true; }
};

// Its tasks report the task-agent binary they were given and run until released.
struct FakeDriver : driver::Driver {
  // Capacity 8 keeps TrySend from failing for the two tasks started per pass; closing release ends
  // every pending Receive, so all tasks return.
  Chan<std::string> started{8};
  Chan<bool> release;

  struct Task : driver::Task {
    FakeDriver* driver;
    driver::TaskAgents agents;
    explicit Task(FakeDriver* d) : driver(d) {}
    Error Start(const Context&, driver::TaskLifecycleLogger, driver::TaskAgents a) override {
      agents = std::move(a);
      return Error();
    }
    Error Run(const Context& ctx, const std::string&, Duration) override {
      // Sends the agent path, or the error's message, so the test can compare it with the expected
      // file path.
      Result<std::string> path = agents.GetAgentPath("linux", "amd64");
      driver->started.TrySend(path.ok() ? *path : path.error().Message());
      (void)driver->release.Receive(ctx);
      return Error();
    }
    Error Cleanup(const Context&) override { return Error(); }
  };

  std::shared_ptr<driver::ConstraintCheck> MakeConstraintCheck(const std::string&) override {
    return std::make_shared<PassingCheck>();
  }
  std::unique_ptr<driver::Task> MakeTask(driver::TaskConfig, const std::string&) override {
    return std::make_unique<Task>(this);
  }
  runner::Platform Platform() override { return runner::Populate("Machine-Runner"); }
  // Matches the platform Run asks for, so the download manager fetches exactly the binary the
  // tasks look up.
  std::map<std::string, std::vector<std::string>> SupportedPlatforms() override {
    return {{"linux", {"amd64"}}};
  }
};

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/qb-service-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class AddTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Unset once for the suite so HTTP clients that honour these variables reach the loopback
    // server directly.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
  }

  Config MakeConfig(system::System& sys, std::shared_ptr<httpclient::Transport> transport,
                    std::string dir) {
    // Two resource classes give two claim loops (and two check loops when enabled);
    // max_concurrent_tasks 2 gives two workers; runner_api_url is never resolved because requests
    // go through the given transport.
    return {.system = &sys,
            .version = "1.2.3",
            .context_cancel = [] {},
            .runner_api_url = "https://api.test",
            .agent_name = "r1",
            .task_agent_dir = std::move(dir),
            .tokens_by_resource_class_name = {{"rc-a", secret::String("token-a")},
                                              {"rc-b", secret::String("token-b")}},
            .max_run_time = 5h,
            .max_concurrent_tasks = 2,
            .check_threshold = 3,
            .check_interval = 1min,
            .driver = driver,
            .transport = std::move(transport),
            .clock = &clock};
  }

  BinaryServer binaries;
  SimulatedClock clock;
  ScratchDir dir;
  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  std::shared_ptr<o11y::testing::RecordingProvider> provider =
      std::make_shared<o11y::testing::RecordingProvider>();
  Context root = o11y::WithProvider(Context::Background(), provider);
};

// Nothing else shows what Add registered, so the test runs the system: every resource class
// claims, check loops run only when enabled, and two tasks run side by side on two workers.
TEST_F(AddTest, RegistersLoopsAndWorkersAfterTheInitialDownload) {
  // Each pass gets a fresh driver, span provider and root context so started tasks and spans of
  // the first pass do not count in the second; the simulated clock is shared.
  for (bool check_enabled : {false, true}) {
    SCOPED_TRACE(check_enabled ? "checks on" : "checks off");
    driver = std::make_shared<FakeDriver>();
    provider = std::make_shared<o11y::testing::RecordingProvider>();
    root = o11y::WithProvider(Context::Background(), provider);
    ScratchDir agents;
    system::System sys;
    // The watcher just blocks until the system's context is cancelled.
    sys.watcher = [](const Context& ctx, Duration) {
      ctx.Wait();
      return Error();
    };
    sys.clock = &clock;
    Config config = MakeConfig(sys, ReleaseAPI(binaries.URL(), 200), agents.path());
    config.check_enabled = check_enabled;
    // A real-time bound, so that a download that never completes fails the test.
    auto [add_ctx, cancel_add] = WithTimeout(root, 30s, Clock::Real());
    ASSERT_FALSE(Add(add_ctx, std::move(config)));
    const std::string agent = agents.path() + "/linux_amd64_1.0.0/quillbay-agent";
    EXPECT_TRUE(fs::exists(agent));  // Add waited for the first download

    auto [ctx, stop] = WithCancel(root);
    Error run_err = Error::New("not run");
    // Run blocks until ctx is cancelled, so it gets its own thread; run_err starts as an error so
    // a Run that never returns a value fails the check.
    std::thread run([&, ctx = ctx] { run_err = sys.Run(ctx, 0s); });
    auto [wait_ctx, cancel_wait] = WithTimeout(Context::Background(), 10s, Clock::Real());
    bool both_started = true;
    // Each task blocks in Run until released, so receiving two starts shows two workers running
    // tasks side by side.
    for (int i = 0; i < 2; ++i) {
      Result<std::string> path = driver->started.Receive(wait_ctx);
      both_started = both_started && path.ok();
      EXPECT_EQ(path.ok() ? *path : "<no task started>", agent);
    }
    for (const char* rc : {"rc-a", "rc-b"}) {
      EXPECT_TRUE(provider->AwaitSpans(fmt::format("worker loop: claim: {}", rc), 1)) << rc;
      if (check_enabled) {
        EXPECT_TRUE(provider->AwaitSpans(fmt::format("worker loop: check: {}", rc), 1)) << rc;
      }
    }
    stop();
    driver->release.Close();
    // A claim left waiting for a worker that is not there ends only at its deadline.
    if (!both_started) clock.Advance(1min);
    run.join();
    EXPECT_FALSE(run_err);
    // One "service-work" span per task: the two tasks started above.
    EXPECT_EQ(provider->SpansNamed("service-work").size(), 2u);
    if (!check_enabled) {
      EXPECT_TRUE(provider->SpansNamed("worker loop: check: rc-a").empty());
      EXPECT_TRUE(provider->SpansNamed("worker loop: check: rc-b").empty());
    }
    // Runs the registered clean-ups, among them the download manager's, which removes the
    // downloaded agent.
    sys.Cleanup(root);
    EXPECT_FALSE(fs::exists(agent));  // the download manager's clean-up was registered
    cancel_add();
    cancel_wait();
  }
}

TEST_F(AddTest, DownloadManagerFailureIsReported) {
  // A regular file where the download directory's parent should be.
  const std::string file = dir.path() + "/file";
  // The temporary stream is flushed and closed at the end of the statement, so the file exists
  // before Add runs.
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    std::string task_agent_dir;
    int release_status;
    const char* cause;
  };
  // The first case fails creating a directory beneath a regular file; the second makes the release
  // lookup answer 404, so the initial version cannot be resolved.
  const std::vector<Case> cases = {
      {"directory cannot be made", file + "/agents", 200, "could not create bin dir"},
      {"release cannot be resolved", dir.path() + "/agents", 404,
       "error resolving initial task agent version: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    system::System sys;
    // The system is never run: Add fails during the initial download, before it registers loops or
    // workers.
    Error err =
        Add(root, MakeConfig(sys, ReleaseAPI(binaries.URL(), c.release_status), c.task_agent_dir));
    EXPECT_THAT(err.Message(), StartsWith("error creating download manager: "));
    EXPECT_THAT(err.Message(), HasSubstr(c.cause));
  }
}

}  // namespace
}  // namespace quillbay::service
