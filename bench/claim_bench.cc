// How promptly the task service claims: the whole service (claim loop, hand-over, task workers,
// runner API client over libcurl) with a driver whose tasks do nothing, against the local runner
// API (tools/runner_api_server.py, a separate process) holding N tasks, once with capacity 1 and
// once with 20 workers.
//
//   claim_bench [--tasks N]   (default 1000 per run)
//
// Figures per run: tasks started per second (driver starts, first to last) and the delay from a
// task's unit freeing (its clean-up call answered, which the worker follows at once with the
// unit's release) to the next claim call sent, median and p90. Calls are timed in this process
// on the monotonic clock, around one shared libcurl transport (production gives each client a
// pool of its own; the shared one allows 64 connections so that 20 workers never queue for one).
//
// Exit status: 0 when measured, 1 when the harness could not measure.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/httpclient/transport.h"
#include "common/mutex.h"
#include "common/system/system.h"
#include "driver/driver.h"
#include "service/service.h"

extern char** environ;

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr const char* kCleanupRoute = "/api/v2/task/event/cleanup";
constexpr const char* kClaimRoute = "/api/v3/runner/claim";

// Every runner API call, timed: when it was sent and when its answer was in.
class TimingTransport final : public httpclient::Transport {
 public:
  struct Call {
    std::string path;
    Steady::time_point sent;
    Steady::time_point answered;
  };

  explicit TimingTransport(size_t expected_cleanups)
      : inner_(httpclient::NewCurlTransport({.max_connections_per_host = 64})),
        expected_cleanups_(expected_cleanups) {}

  Result<httpclient::TransportResponse> RoundTrip(const Context& ctx,
                                                  const httpclient::TransportRequest& req,
                                                  httpclient::ConnectionTrace* trace) override {
    const Steady::time_point sent = Steady::now();
    Result<httpclient::TransportResponse> answer = inner_->RoundTrip(ctx, req, trace);
    const Steady::time_point answered = Steady::now();
    std::string path = req.url.substr(req.url.find("/api/"));
    path = path.substr(0, path.find('?'));
    MutexLock lock(mu_);
    if (path == kCleanupRoute && answer.ok()) ++cleanups_;
    calls_.push_back({std::move(path), sent, answered});
    if (cleanups_ >= expected_cleanups_) all_done_.NotifyAll();
    return answer;
  }
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

  // Waits (at most `limit`) until every task was cleaned up; false when the limit came first.
  bool AwaitAllCleanedUp(Duration limit) {
    const Steady::time_point deadline = Steady::now() + limit;
    MutexLock lock(mu_);
    while (cleanups_ < expected_cleanups_) {
      if (!all_done_.WaitUntil(mu_, deadline)) return cleanups_ >= expected_cleanups_;
    }
    return true;
  }
  std::vector<Call> Calls() {
    MutexLock lock(mu_);
    return calls_;
  }

 private:
  std::shared_ptr<httpclient::Transport> inner_;
  const size_t expected_cleanups_;
  Mutex mu_;
  CondVar all_done_;
  size_t cleanups_ GUARDED_BY(mu_) = 0;
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

struct PassingCheck final : driver::ConstraintCheck {
  bool Passes(const Context&) override { return true; }
};

// Tasks that start, run and clean up at once; records when each started.
class NullDriver final : public driver::Driver {
 public:
  class Task final : public driver::Task {
   public:
    explicit Task(NullDriver* driver) : driver_(driver) {}
    Error Start(const Context&, driver::TaskLifecycleLogger, driver::TaskAgents) override {
      MutexLock lock(driver_->mu_);
      driver_->starts_.push_back(Steady::now());
      return Error();
    }
    Error Run(const Context&, const std::string&, Duration) override { return Error(); }
    Error Cleanup(const Context&) override { return Error(); }

   private:
    NullDriver* driver_;
  };

  std::shared_ptr<driver::ConstraintCheck> MakeConstraintCheck(const std::string&) override {
    return std::make_shared<PassingCheck>();
  }
  std::unique_ptr<driver::Task> MakeTask(driver::TaskConfig, const std::string&) override {
    return std::make_unique<Task>(this);
  }
  runner::Platform Platform() override { return runner::Populate("Machine-Runner"); }
  std::map<std::string, std::vector<std::string>> SupportedPlatforms() override {
    return {{"linux", {"amd64"}}};
  }
  std::vector<Steady::time_point> Starts() {
    MutexLock lock(mu_);
    return starts_;
  }

 private:
  Mutex mu_;
  std::vector<Steady::time_point> starts_ GUARDED_BY(mu_);
};

// The local runner API server on a loopback port, serving `tasks` tasks; stops when destroyed.
class APIServer {
 public:
  static Result<std::unique_ptr<APIServer>> Start(const fs::path& dir, int tasks,
                                                  const std::string& token) {
    const fs::path agent = dir / "task-agent";
    std::ofstream(agent) << "#!/bin/sh\nexit 0\n";
    std::string list;
    for (int i = 0; i < tasks; ++i) {
      list += fmt::format(
          R"({}{{"task_id":"bench-{:05d}","resource_class":"bench/claim","token":"tt-{:05d}",)"
          R"("allocation":"alloc-{:05d}","agent_version":"1.0.0-bench","job":{{"steps":[]}}}})",
          i == 0 ? "" : ",", i, i, i);
    }
    const fs::path tasks_file = dir / "tasks.json";
    std::ofstream(tasks_file) << fmt::format(
        R"({{"resource_classes":{{"{}":"bench/claim"}},)"
        R"("agent":{{"path":"{}","version":"1.0.0-bench"}},"tasks":[{}]}})",
        token, agent.string(), list);

    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      return Error::New("cannot make pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string server = std::string(QB_SOURCE_DIR) + "/tools/runner_api_server.py";
    const std::string file = tasks_file.string();
    std::vector<char*> argv = {const_cast<char*>("python3"), const_cast<char*>(server.c_str()),
                               const_cast<char*>(file.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    auto result = std::unique_ptr<APIServer>(new APIServer(pid, in[1]));
    if (rc != 0) {
      ::close(out[0]);
      result->pid_ = -1;
      return Error::New("cannot start python3");
    }
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.rfind("READY ", 0) != 0) {
      return Error::New(fmt::format("runner API server did not start (said {:?})", line));
    }
    result->url_ = line.substr(6);
    return result;
  }
  ~APIServer() {
    ::close(stdin_);  // the server stops when its input closes
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;
  const std::string& url() const { return url_; }

 private:
  APIServer(pid_t pid, int stdin_fd) : pid_(pid), stdin_(stdin_fd) {}
  pid_t pid_;
  int stdin_;
  std::string url_;
};

double Ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

Duration Percentile(std::vector<Duration> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<size_t>(p / 100 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(values.size() - 1, index)];
}

struct Figures {
  double started_per_second = 0;
  Duration delay_median{0};
  Duration delay_p90{0};
  size_t delays = 0;
};

// One run of the whole service over `tasks` tasks with `capacity` workers.
Result<Figures> RunService(const fs::path& dir, int tasks, int capacity) {
  const std::string token = fmt::format("rc-token-{}", capacity);
  Result<std::unique_ptr<APIServer>> server = APIServer::Start(dir, tasks, token);
  if (!server.ok()) return server.error();
  auto transport = std::make_shared<TimingTransport>(static_cast<size_t>(tasks));
  auto driver = std::make_shared<NullDriver>();
  system::System sys;
  sys.watcher = [](const Context& ctx, Duration) {
    ctx.Wait();
    return Error();
  };
  if (Error err =
          service::Add(Context::Background(),
                       {.system = &sys,
                        .version = "bench",
                        .context_cancel = [] {},
                        .runner_api_url = (*server)->url(),
                        .agent_name = "claim-bench",
                        .task_agent_dir = (dir / fmt::format("agents-{}", capacity)).string(),
                        .tokens_by_resource_class_name = {{"bench/claim", secret::String(token)}},
                        .max_run_time = std::chrono::hours(1),
                        .max_concurrent_tasks = capacity,
                        .driver = driver,
                        .transport = transport})) {
    return Wrap(err, "service");
  }
  auto [ctx, stop] = WithCancel(Context::Background());
  Error run_err;
  std::thread run([&sys, &run_err, run_ctx = ctx] { run_err = sys.Run(run_ctx, Duration(0)); });
  const bool done = transport->AwaitAllCleanedUp(std::chrono::minutes(10));
  stop();
  run.join();
  sys.Cleanup(Context::Background());
  if (!done) return Error::New("not every task was cleaned up within 10 minutes");

  std::vector<Steady::time_point> starts = driver->Starts();
  std::sort(starts.begin(), starts.end());
  Figures f;
  if (starts.size() > 1) {
    const double span = std::chrono::duration<double>(starts.back() - starts.front()).count();
    f.started_per_second = static_cast<double>(starts.size() - 1) / span;
  }
  // From each clean-up answered to the first claim sent after it.
  std::vector<TimingTransport::Call> calls = transport->Calls();
  std::vector<Steady::time_point> claims;
  for (const auto& c : calls) {
    if (c.path == kClaimRoute) claims.push_back(c.sent);
  }
  std::sort(claims.begin(), claims.end());
  std::vector<Duration> delays;
  for (const auto& c : calls) {
    if (c.path != kCleanupRoute) continue;
    auto next = std::upper_bound(claims.begin(), claims.end(), c.answered);
    if (next != claims.end()) delays.push_back(*next - c.answered);
  }
  if (delays.empty()) return Error::New("no claim followed a clean-up");
  f.delay_median = Percentile(delays, 50);
  f.delay_p90 = Percentile(delays, 90);
  f.delays = delays.size();
  return f;
}

int Main(int argc, char** argv) {
  int tasks = 1000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--tasks=", 0) == 0) {
      tasks = std::atoi(arg.c_str() + 8);
    } else {
      std::fprintf(stderr, "usage: claim_bench [--tasks=N]\n");
      return 1;
    }
  }
  if (tasks < 2) {
    std::fprintf(stderr, "claim_bench: --tasks must be at least 2\n");
    return 1;
  }
  char tmpl[] = "/tmp/claim-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  std::printf("task service with null tasks against the local runner API, %d tasks per run\n",
              tasks);
  std::printf("  %-10s %16s %26s %26s\n", "capacity", "started/s", "unit freed -> claim, median",
              "p90");
  int status = 0;
  for (int capacity : {1, 20}) {
    Result<Figures> f = RunService(dir, tasks, capacity);
    if (!f.ok()) {
      std::fprintf(stderr, "claim_bench: capacity %d: %s\n", capacity, f.error().Message().c_str());
      status = 1;
      continue;
    }
    std::printf("  %-10d %16.1f %23.3f ms %23.3f ms   (%zu clean-ups)\n", capacity,
                f->started_per_second, Ms(f->delay_median), Ms(f->delay_p90), f->delays);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}

}  // namespace
}  // namespace quillbay

int main(int argc, char** argv) { return quillbay::Main(argc, argv); }
