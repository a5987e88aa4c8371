// The exec channel against the local test cluster (tools/kube_test_cluster.py, a separate
// process): how fast a 40 MiB file gets into a container compared with kubectl in the same run,
// what memory the runner needs meanwhile, and the CPU that one idle exec stream with keep-alive
// pings costs.
//
//   build-bench/bench/kube_exec_bench [--runs N] [--mib M] [--idle-seconds S] [--streams K]
//                                     (defaults: 5, 40, 60, 20; 0 skips the idle part or the
//                                     streams)
//
// Copy: N rounds, each timing in turn `kubectl exec -i POD -- sh -c 'cat > f'` with the file on
// its standard input, the same command through k8s::Exec (the transfer alone), and
// ContainerChannel::CopyTo (mkdir, transfer, sha256sum -c inside the container); medians and
// their ratios (kubectl time / ours: above 1 is faster), with the time of one command (Cmd
// "true": an exec call's fixed cost, three of which are in CopyTo). Resident memory is sampled
// every 5 ms during the CopyTo runs. Idle: a ContainerChannel command that sleeps, with the default
// ping interval; this process's CPU time (getrusage) over S seconds of it. Streams: K such
// commands at once, each on a thread of its own as a task's agent runs; resident memory and
// threads before and once all are open, and what one open stream costs.
//
// Exit status: 0 when measured, 1 when the harness could not measure.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "driver/kubernetes/container.h"
#include "kube/exec.h"
#include "kube/rest_config.h"
#include "kube/test_cluster.h"

namespace quillbay::driver::kubernetes {
namespace {

using Clock = std::chrono::steady_clock;

int Fail(const std::string& what) {
  std::fprintf(stderr, "kube_exec_bench: %s\n", what.c_str());
  return 1;
}

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long ResidentKiB() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// The file as standard input, read through the same kind of fixed buffer as CopyTo's.
class FileSource final : public k8s::Source {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  Result<std::size_t> Read(const Context& ctx, std::span<char> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return Error::New("read failed");
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

// The largest resident size seen while it runs.
class RssSampler {
 public:
  RssSampler() : peak_(ResidentKiB()), thread_([this] { Loop(); }) {}
  ~RssSampler() {
    stop_ = true;
    thread_.join();
  }
  long PeakKiB() const { return peak_; }

 private:
  void Loop() {
    while (!stop_) {
      peak_ = std::max(peak_.load(), ResidentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_;
  std::thread thread_;
};

int Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// K sleeping commands at once: what each open exec stream costs while it waits.
int OpenStreams(const Context& ctx, const k8s::RestConfig& config, int streams) {
  std::vector<std::unique_ptr<ContainerChannel>> channels;
  for (int i = 0; i < streams; ++i) {
    channels.push_back(std::make_unique<ContainerChannel>(RealExec(config), "default", ""));
    channels.back()->Setup(ctx, "bench", "main");
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_before = ResidentKiB();
  const int threads_before = Threads();
  auto [streams_ctx, cancel] = WithCancel(ctx);
  std::vector<std::thread> callers;
  std::atomic<int> ended{0};
  for (auto& channel : channels) {
    callers.emplace_back([&, c = channel.get(), streams_ctx = streams_ctx] {
      (void)c->Cmd(streams_ctx, "sleep 600");
      ++ended;
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // every call open and settled
  const long rss_open = ResidentKiB();
  const int threads_open = Threads();
  cancel();
  for (std::thread& t : callers) t.join();
  if (ended != streams) return Fail("a stream did not end");
  std::printf(
      "%d idle exec streams at once            resident %ld -> %ld KiB (%.1f KiB each), "
      "threads %d -> %d\n",
      streams, rss_before, rss_open, static_cast<double>(rss_open - rss_before) / streams,
      threads_before, threads_open);
  return 0;
}

int Run(int runs, int mib, int idle_seconds, int streams) {
  Result<std::unique_ptr<k8s::testing::TestCluster>> cluster = k8s::testing::TestCluster::Start({});
  if (!cluster.ok()) return Fail(cluster.error().Message());
  const std::string& kubeconfig = (*cluster)->Kubeconfig();
  const std::string dir = kubeconfig.substr(0, kubeconfig.rfind('/'));
  const std::string kubectl = "kubectl --kubeconfig " + kubeconfig + " ";
  {
    std::ofstream(dir + "/pod.json")
        << R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"bench"},)"
           R"("spec":{"containers":[{"name":"main","image":"debian:12"}]}})";
  }
  if (std::system((kubectl + "apply -f " + dir + "/pod.json >/dev/null").c_str()) != 0 ||
      std::system(
          (kubectl + "wait --for=condition=Ready pod/bench --timeout=60s >/dev/null").c_str()) !=
          0) {
    return Fail("the pod did not start");
  }
  Result<k8s::RestConfig> config = k8s::LoadKubeconfig(kubeconfig);
  if (!config.ok()) return Fail(config.error().Message());
  const Context ctx = Context::Background();

  const std::string src = dir + "/blob";
  {
    std::mt19937_64 gen(1);
    std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
    std::ofstream out(src, std::ios::binary);
    for (int i = 0; i < mib; ++i) {
      for (auto& word : chunk) word = gen();
      out.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(chunk.size() * sizeof(std::uint64_t)));
    }
  }

  ContainerChannel channel(RealExec(*config), "default", "");
  channel.Setup(ctx, "bench", "main");
  auto with_kubectl = [&]() -> Result<double> {
    const auto start = Clock::now();
    const std::string cmd =
        kubectl + "exec -i bench -c main -- sh -c 'cat > /tmp/kubectl-copy' < " + src;
    if (std::system(cmd.c_str()) != 0) return Error::New("kubectl exec failed");
    return Seconds(start);
  };
  auto with_exec = [&]() -> Result<double> {
    int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::New("cannot open the file");
    FileSource source(fd);
    k8s::ExecRequest req{.ns = "default",
                         .pod = "bench",
                         .container = "main",
                         .command = {"sh", "-c", "cat > /tmp/exec-copy"},
                         .stdin_source = &source};
    const auto start = Clock::now();
    Error err = k8s::Exec(ctx, *config, req);
    const double took = Seconds(start);
    ::close(fd);
    if (err) return err;
    return took;
  };
  auto with_copy_to = [&]() -> Result<double> {
    const auto start = Clock::now();
    if (Error err = channel.CopyTo(ctx, src, "/tmp/bench/copy-to")) return err;
    return Seconds(start);
  };

  // One of each first: page cache, TLS session set-up, kubectl's discovery cache.
  auto with_cmd = [&]() -> Result<double> {
    const auto start = Clock::now();
    if (Error err = channel.Cmd(ctx, "true")) return err;
    return Seconds(start);
  };
  const std::vector<std::function<Result<double>()>> all = {with_kubectl, with_exec, with_copy_to,
                                                            with_cmd};
  for (const auto& warm : all) {
    Result<double> r = warm();
    if (!r.ok()) return Fail(r.error().Message());
  }
  const long rss_before = ResidentKiB();
  long rss_peak = rss_before;
  std::vector<double> kubectl_times;
  std::vector<double> exec_times;
  std::vector<double> copy_times;
  std::vector<double> cmd_times;
  for (int i = 0; i < runs; ++i) {
    Result<double> t = with_cmd();
    if (!t.ok()) return Fail(t.error().Message());
    cmd_times.push_back(*t);
    Result<double> k = with_kubectl();
    if (!k.ok()) return Fail(k.error().Message());
    kubectl_times.push_back(*k);
    Result<double> e = with_exec();
    if (!e.ok()) return Fail(e.error().Message());
    exec_times.push_back(*e);
    Result<double> c = 0.0;
    {
      RssSampler sampler;
      c = with_copy_to();
      rss_peak = std::max(rss_peak, sampler.PeakKiB());
    }
    if (!c.ok()) return Fail(c.error().Message());
    copy_times.push_back(*c);
  }
  const long rss_after = ResidentKiB();
  const double mib_d = mib;
  const double k = Median(kubectl_times);
  const double e = Median(exec_times);
  const double c = Median(copy_times);
  std::printf("file                                  %d MiB, %d runs (medians)\n", mib, runs);
  std::printf("kubectl exec -i ... cat > f           %.3f s (%.0f MiB/s)\n", k, mib_d / k);
  std::printf("k8s::Exec cat > f                     %.3f s (%.0f MiB/s), ratio %.2f\n", e,
              mib_d / e, k / e);
  std::printf("CopyTo (mkdir, transfer, sha256 -c)   %.3f s (%.0f MiB/s), ratio %.2f\n", c,
              mib_d / c, k / c);
  std::printf("one command (Cmd \"true\")              %.1f ms\n", Median(cmd_times) * 1e3);
  std::printf("resident memory before/peak/after     %ld / %ld / %ld KiB (peak growth %ld KiB)\n",
              rss_before, rss_peak, rss_after, rss_peak - rss_before);

  if (streams > 0) {
    if (int rc = OpenStreams(ctx, *config, streams)) return rc;
  }
  if (idle_seconds <= 0) return 0;
  auto [idle_ctx, cancel] = WithCancel(ctx);
  Error idle_err;
  std::thread idle([&, idle_ctx = idle_ctx] {
    idle_err = channel.Cmd(idle_ctx, "sleep " + std::to_string(idle_seconds + 30));
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the call is open and settled
  const double cpu_before = CpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const double cpu = CpuSeconds() - cpu_before;
  const double elapsed = Seconds(start);
  cancel();
  idle.join();
  if (!IsContextError(idle_err)) {
    return Fail("the idle exec ended by itself: " + idle_err.Message());
  }
  std::printf("idle exec stream, pings every 30 s    %.1f ms CPU in %.1f s (%.4f %% of one core)\n",
              cpu * 1e3, elapsed, 100 * cpu / elapsed);
  return 0;
}

}  // namespace
}  // namespace quillbay::driver::kubernetes

int main(int argc, char** argv) {
  int runs = 5;
  int mib = 40;
  int idle_seconds = 60;
  int streams = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else if (flag == "--mib") {
      mib = std::atoi(argv[i + 1]);
    } else if (flag == "--idle-seconds") {
      idle_seconds = std::atoi(argv[i + 1]);
    } else if (flag == "--streams") {
      streams = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr,
                   "usage: kube_exec_bench [--runs N] [--mib M] [--idle-seconds S] "
                   "[--streams K]\n");
      return 1;
    }
  }
  if (argc % 2 == 0 || runs < 1 || mib < 1) {
    std::fprintf(stderr,
                 "usage: kube_exec_bench [--runs N] [--mib M] [--idle-seconds S] "
                 "[--streams K]\n");
    return 1;
  }
  return quillbay::driver::kubernetes::Run(runs, mib, idle_seconds, streams);
}
