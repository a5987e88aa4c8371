/*
 * Runs one background loop that turns announced agent versions into a published table of
 * downloaded binaries, one per supported platform. New builds a Downloader, resolves the current
 * version, queues it and starts Loop; NotifyPotentialNewVersion feeds the same queue. Loop skips
 * versions not byte-wise above the last published one. For a newer version it downloads every
 * platform through DownloadOne, swaps the table under paths_mu_ and schedules the old binaries'
 * removal. Stop ends the loop before the timers; Cleanup then deletes what downloaded_ still
 * lists.
 */
#include "runner/downloader/manager.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/o11y/o11y.h"
#include "runner/client.h"

namespace quillbay::downloader {
namespace {

namespace fs = std::filesystem;

// Splits on every "::": "linux::amd64::1.2.3" gives three parts and "linux" gives one, which lets
// DownloadOne reject keys with fewer than three.
std::vector<std::string> SplitKey(const std::string& key) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = key.find("::"); at != std::string::npos; at = key.find("::", start)) {
    parts.push_back(key.substr(start, at - start));
    start = at + 2;
  }
  parts.push_back(key.substr(start));
  return parts;
}

}  // namespace

// Captures client by reference; nothing here extends its lifetime.
Resolver ResolverFromClient(runner::Client& client) {
  return [&client](const Context& ctx, const std::string& version, const std::string& os,
                   const std::string& arch) { return client.ResolveAgent(ctx, version, os, arch); };
}

Result<std::pair<std::shared_ptr<DownloadManager>, CleanupFunc>> DownloadManager::New(
    const Context& ctx, ManagerConfig config) {
  DownloaderConfig dc;
  dc.timeout = config.download_timeout;
  dc.directory = config.directory;
  dc.user_agent = config.user_agent;
  dc.ca_file = config.ca_file;
  dc.clock = config.clock;
  Result<std::unique_ptr<Downloader>> d = Downloader::New(std::move(dc));
  if (!d.ok()) return Wrap(d.error(), "error creating download manager");
  std::shared_ptr<DownloadManager> m(new DownloadManager(ctx, std::move(config), std::move(*d)));

  Result<runner::Release> initial = m->config_.resolver(ctx, "", "linux", "amd64");
  if (!initial.ok()) {
    (void)m->Cleanup();  // drops the temporary directory made above; the resolve error wins
    return Wrap(initial.error(), "error resolving initial task agent version");
  }
  // Added before the loop starts, so WaitForInitialDownload blocks until the first complete
  // publish calls Done.
  m->initial_download_.Add(1);
  // Cannot block: the queue is empty and nobody else has the manager yet.
  m->notify_.TrySend(initial->version);
  // The loop holds a raw pointer; Stop, run by the destructor, joins it first.
  m->loop_ = std::thread([mp = m.get()] { mp->Loop(); });
  // The clean-up holds a shared reference, so the manager lives at least as long as the clean-up
  // function.
  CleanupFunc cleanup = [m](const Context&) { return m->Cleanup(); };
  return std::make_pair(std::move(m), std::move(cleanup));
}

DownloadManager::DownloadManager(const Context& ctx, ManagerConfig config,
                                 std::unique_ptr<Downloader> d)
    : config_(std::move(config)),
      clock_(config_.clock ? *config_.clock : Clock::Real()),
      ctx_(Context::Background()),
      downloader_(std::move(d)),
      agent_paths_(std::make_shared<const AgentPaths>()) {
  // The loop's context is a child of ctx, so ending ctx or calling cancel_ ends Receive and any
  // download.
  std::tie(ctx_, cancel_) = WithCancel(ctx);
}

DownloadManager::~DownloadManager() { Stop(); }

Error DownloadManager::NotifyPotentialNewVersion(const Context& ctx, const std::string& version) {
  return notify_.Send(ctx, version);
}

Error DownloadManager::WaitForInitialDownload(const Context& ctx) {
  return initial_download_.Wait(ctx);
}

std::shared_ptr<const AgentPaths> DownloadManager::Published() const {
  MutexLock lock(paths_mu_);
  return agent_paths_;
}

runner::TaskAgents DownloadManager::GetTaskAgents() const {
  return runner::TaskAgents(Published());
}

void DownloadManager::Loop() {
  for (;;) {
    Result<std::string> version = notify_.Receive(ctx_);
    if (!version.ok()) return;  // stopped, or the queue was closed
    // Plain byte-wise order, as the service names versions; any version beats none.
    if (!(latest_version_ < *version)) continue;
    // Taken before DownloadAll replaces it, so the superseded binaries can be scheduled for
    // removal.
    std::shared_ptr<const AgentPaths> previous = Published();
    if (Error err = DownloadAll(*version)) {
      o11y::LogError(ctx_, "Unable to download task agent", err);
      if (ctx_.Done()) return;
      // Until something is published nobody can run a task: try again at once. Later, the
      // next announcement of the version tries again.
      if (!initial_download_complete_) notify_.TrySend(*version);
      continue;
    }
    latest_version_ = *version;
    if (!initial_download_complete_) {
      initial_download_complete_ = true;
      initial_download_.Done();
    }
    // After the first success previous is the empty table, so nothing is scheduled.
    ScheduleRemoval(std::move(previous));
  }
}

Error DownloadManager::DownloadAll(const std::string& version) {
  auto next = std::make_shared<AgentPaths>();
  std::vector<Error> errors;
  // Platforms are tried one after another, and a failure does not stop the rest. The table is
  // published only when none failed, so readers never see a partial set.
  for (const auto& [os, archs] : config_.supported_platforms) {
    for (const std::string& arch : archs) {
      Result<std::string> path = DownloadOne(fmt::format("{}::{}::{}", os, arch, version));
      if (!path.ok()) {
        errors.push_back(path.error());
        continue;
      }
      (*next)[os][arch] = *path;
    }
  }
  if (Error err = Join(std::move(errors))) return err;
  MutexLock lock(paths_mu_);
  agent_paths_ = std::move(next);
  return Error();
}

Result<std::string> DownloadManager::DownloadOne(const std::string& key) {
  auto [ctx, span] = o11y::StartSpan(ctx_, "agent: download_task_agent");
  Error err;
  const std::vector<std::string> parts = SplitKey(key);
  // Keys with more than three parts pass; only the first three are used.
  if (parts.size() < 3) {
    err = Errorf("invalid version string, expect format of `os::arch::agentVersion` got {}", key);
    o11y::End(span, &err);
    return err;
  }
  const std::string& os = parts[0];
  const std::string& arch = parts[1];
  Result<runner::Release> release = config_.resolver(ctx, parts[2], os, arch);
  if (!release.ok()) {
    err = Wrapf(release.error(), "error resolving task-agent version=\"{}\" os=\"{}\" arch=\"{}\"",
                key, os, arch);
    o11y::End(span, &err);
    return err;
  }
  span->AddField("agent_url", RedactURL(release->url));
  span->AddField("agent_os", os);
  span->AddField("agent_arch", arch);
  span->AddField("agent_version", parts[2]);
  span->AddField("checksum", release->checksum);
  // The downloader gets the whole key, whose parts name the per-version directory.
  Result<std::string> path = downloader_->Download(ctx, release->url, release->checksum, key);
  if (!path.ok()) {
    err = path.error();
    o11y::End(span, &err);
    return err;
  }
  {
    MutexLock lock(mu_);
    // A path is recorded at most once, so Cleanup removes it once.
    if (std::find(downloaded_.begin(), downloaded_.end(), *path) == downloaded_.end()) {
      downloaded_.push_back(*path);
    }
  }
  o11y::End(span, nullptr);
  return path;
}

void DownloadManager::ScheduleRemoval(std::shared_ptr<const AgentPaths> old) {
  std::vector<std::string> paths;
  for (const auto& [os, archs] : *old) {
    for (const auto& [arch, path] : archs) paths.push_back(path);
  }
  if (paths.empty()) return;
  // Tasks started just before the switch still start the old binary; give them time.
  auto timer = clock_.AfterFunc(kRemovalDelay, [this, paths] {
    for (const std::string& path : paths) {
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) {
        o11y::LogError(ctx_, "Unable to delete old task agent binary",
                       Errorf("remove {}: {}", path, ec.message()));
      }
      MutexLock lock(mu_);
      downloaded_.erase(std::remove(downloaded_.begin(), downloaded_.end(), path),
                        downloaded_.end());
    }
  });
  // Kept under mu_ so Stop can reach every pending removal.
  MutexLock lock(mu_);
  removals_.push_back(std::move(timer));
}

void DownloadManager::Stop() {
  // Cancelling and closing unblock Receive and any download so the join returns. The timers are
  // stopped afterwards and outside mu_, because a running removal takes mu_ and Stop waits for it.
  cancel_();
  notify_.Close();
  if (loop_.joinable()) loop_.join();
  std::vector<std::unique_ptr<Timer>> timers;
  {
    MutexLock lock(mu_);
    timers.swap(removals_);
  }
  for (auto& timer : timers) timer->Stop();  // waits for a removal in progress
}

Error DownloadManager::Cleanup() {
  Stop();
  std::vector<std::string> paths;
  {
    MutexLock lock(mu_);
    paths.swap(downloaded_);
  }
  std::vector<Error> errors;
  for (const std::string& path : paths) {
    const fs::path binary(path);
    std::error_code ec;
    fs::remove(binary, ec);
    if (ec) errors.push_back(Errorf("remove {}: {}", path, ec.message()));
    // Failures of the link and directory removals are not collected into errors.
    fs::remove(binary.parent_path() / ("quillbay" + binary.extension().string()), ec);
    fs::remove(binary.parent_path(), ec);  // only when empty: a configured directory may hold more
  }
  // A directory is removed whole only when the Downloader made it itself.
  if (!downloader_->TempDir().empty()) {
    std::error_code ec;
    fs::remove_all(downloader_->TempDir(), ec);
    if (ec) errors.push_back(Errorf("remove {}: {}", downloader_->TempDir(), ec.message()));
  }
  return Join(std::move(errors));
}

}  // namespace quillbay::downloader
