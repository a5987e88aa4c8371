// CPU that open but idle watches cost the runner: opens N watches against the local test cluster
// (tools/kube_test_cluster.py, a separate process), waits T seconds while nothing changes, and
// reports this process's CPU time (getrusage: user + system) per watch per minute, with the
// context switches behind it.
//
//   build-bench/bench/kube_watch_idle [--watches N] [--seconds T]     (defaults: 100, 30)
//
// Exit status: 0 when measured, 1 when the harness could not measure (no python3/openssl, the
// cluster or a watch did not start, the server lost watches during the wait).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "kube/client.h"
#include "kube/rest_config.h"
#include "kube/test_cluster.h"

namespace quillbay::k8s {
namespace {

struct Usage {
  double cpu_seconds = 0;
  long voluntary_switches = 0;
  long involuntary_switches = 0;
};

Usage Now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return {seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_nvcsw, ru.ru_nivcsw};
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "kube_watch_idle: %s\n", what.c_str());
  return 1;
}

int OpenWatches(const testing::TestCluster& cluster) {
  Result<nlohmann::json> answer = cluster.TestEndpoint("GET", "/_test/watches");
  return answer.ok() ? (*answer)["open"].get<int>() : -1;
}

int Run(int watches, int seconds) {
  Result<std::unique_ptr<testing::TestCluster>> cluster = testing::TestCluster::Start({});
  if (!cluster.ok()) return Fail(cluster.error().Message());
  Result<RestConfig> config = LoadKubeconfig((*cluster)->Kubeconfig());
  if (!config.ok()) return Fail(config.error().Message());
  Result<std::shared_ptr<API>> api = NewClient(*config);
  if (!api.ok()) return Fail(api.error().Message());
  const Context ctx = Context::Background();

  std::vector<std::unique_ptr<Watch>> open;
  for (int i = 0; i < watches; ++i) {
    // A selector nothing matches: no initial events, no changes while measuring.
    Result<std::unique_ptr<Watch>> w = (*api)->StartWatch(
        ctx, kPods, "default", {.field_selector = "metadata.name=idle-" + std::to_string(i)});
    if (!w.ok()) return Fail(w.error().Message());
    open.push_back(std::move(*w));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the openings' work finish
  if (OpenWatches(**cluster) != watches) return Fail("the server does not hold every watch");

  const Usage before = Now();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Usage after = Now();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (OpenWatches(**cluster) != watches) return Fail("watches ended during the wait");
  for (const auto& w : open) {
    if (w->Events().Len() != 0) return Fail("a watch received events during the wait");
  }

  const double cpu = after.cpu_seconds - before.cpu_seconds;
  const double minutes = elapsed / 60;
  std::printf("watches                      %d\n", watches);
  std::printf("idle wait                    %.1f s\n", elapsed);
  std::printf("process CPU during the wait  %.1f ms (%.4f %% of one core)\n", cpu * 1e3,
              100 * cpu / elapsed);
  std::printf("CPU per watch per minute     %.3f ms\n", cpu * 1e3 / watches / minutes);
  std::printf("wake-ups per watch per s     %.2f (voluntary context switches)\n",
              static_cast<double>(after.voluntary_switches - before.voluntary_switches) / watches /
                  elapsed);
  std::printf("involuntary switches         %ld\n",
              after.involuntary_switches - before.involuntary_switches);

  const auto stop_start = std::chrono::steady_clock::now();
  open.clear();  // stops and joins every reader
  std::printf(
      "stopping all watches         %.1f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop_start)
          .count());
  return 0;
}

}  // namespace
}  // namespace quillbay::k8s

int main(int argc, char** argv) {
  int watches = 100;
  int seconds = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--watches") {
      watches = std::atoi(argv[i + 1]);
    } else if (flag == "--seconds") {
      seconds = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: kube_watch_idle [--watches N] [--seconds T]\n");
      return 2;
    }
  }
  if (watches <= 0 || seconds <= 0 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: kube_watch_idle [--watches N] [--seconds T]\n");
    return 2;
  }
  return quillbay::k8s::Run(watches, seconds);
}
