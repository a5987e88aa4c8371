// Keeps on disk, for every supported platform, the task-agent binary of the newest version the
// runner has heard of, and publishes their paths as one map.
//
// Versions are announced through a queue (2048 entries): once at construction (the version the
// runner API resolves now) and by every claimed task. One download loop takes them in order; a
// version byte-wise greater than the published one is resolved and downloaded for every
// platform, and only a complete set is published, in one atomic replacement. The binaries it
// supersedes are removed 2 minutes later (on the clock); their directories and links stay.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/chan.h"
#include "common/clock.h"
#include "common/context.h"
#include "common/errors.h"
#include "common/mutex.h"
#include "common/sync.h"
#include "runner/downloader/downloader.h"
#include "runner/messages.h"
#include "runner/task_agents.h"

namespace quillbay::runner {
class Client;
}

namespace quillbay::downloader {

// Operating system -> architecture -> absolute path of the binary.
using AgentPaths = runner::TaskAgents::Table;
// Operating system -> architectures.
using Platforms = std::map<std::string, std::vector<std::string>>;
// Resolves a release; version empty means the current one.
using Resolver =
    std::function<Result<runner::Release>(const Context& ctx, const std::string& version,
                                          const std::string& os, const std::string& arch)>;
using CleanupFunc = std::function<Error(const Context&)>;

// The resolver of the runner: ResolveAgent of a client built without a credential. The client
// must outlive the resolver's use.
Resolver ResolverFromClient(runner::Client& client);

inline constexpr size_t kQueueSize = 2048;
inline constexpr Duration kRemovalDelay = std::chrono::minutes(2);

struct ManagerConfig {
  Duration download_timeout = std::chrono::seconds(30);
  std::string directory;  // see DownloaderConfig::directory
  std::string user_agent;
  Platforms supported_platforms;
  Resolver resolver;
  // Test seams: the CA bundle for downloads, and the clock of retries and removals.
  std::string ca_file;
  Clock* clock = nullptr;
};

class DownloadManager {
 public:
  // Resolves the current version (as linux/amd64), queues it and starts the download loop,
  // which runs until ctx ends or the clean-up. The clean-up (for the system runner) stops the
  // loop, closes the queue and removes the downloaded files, with the temporary directory when
  // the manager made one. Errors: "error creating download manager: ...", "error resolving
  // initial task agent version: ...".
  static Result<std::pair<std::shared_ptr<DownloadManager>, CleanupFunc>> New(const Context& ctx,
                                                                              ManagerConfig config);
  // Stops the loop and the pending removals (without removing anything).
  ~DownloadManager();
  DownloadManager(const DownloadManager&) = delete;
  DownloadManager& operator=(const DownloadManager&) = delete;

  // Queues a version, blocking while the queue is full. Errors: ctx's own, or ChanClosed()
  // after the clean-up. Thread-safe.
  Error NotifyPotentialNewVersion(const Context& ctx, const std::string& version);
  // Blocks until the first complete set is published, or ctx ends (its error). Thread-safe.
  Error WaitForInitialDownload(const Context& ctx);
  // The published table; empty before the first success. A snapshot; thread-safe.
  runner::TaskAgents GetTaskAgents() const;

 private:
  DownloadManager(const Context& ctx, ManagerConfig config, std::unique_ptr<Downloader> d);
  void Loop();
  Error DownloadAll(const std::string& version);
  Result<std::string> DownloadOne(const std::string& key);
  std::shared_ptr<const AgentPaths> Published() const;
  void ScheduleRemoval(std::shared_ptr<const AgentPaths> old);
  void Stop();
  Error Cleanup();

  ManagerConfig config_;
  Clock& clock_;
  Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<Downloader> downloader_;
  Chan<std::string> notify_{kQueueSize};
  WaitGroup initial_download_;

  // Only the loop thread touches these two.
  std::string latest_version_;
  bool initial_download_complete_ = false;

  // The published map, replaced whole by the loop; readers copy the pointer. (A mutex rather
  // than std::atomic<std::shared_ptr>, whose libstdc++ 12 lock bit ThreadSanitizer cannot see.)
  mutable Mutex paths_mu_;
  std::shared_ptr<const AgentPaths> agent_paths_ GUARDED_BY(paths_mu_);

  Mutex mu_;
  std::vector<std::unique_ptr<Timer>> removals_ GUARDED_BY(mu_);
  // Every binary ever published and not yet removed.
  std::vector<std::string> downloaded_ GUARDED_BY(mu_);

  std::thread loop_;
};

}  // namespace quillbay::downloader
