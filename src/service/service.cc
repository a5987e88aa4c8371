#include "service/service.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "checker/checker.h"
#include "common/backoff.h"
#include "common/httpclient/metrics.h"
#include "common/httpclient/transport.h"
#include "common/worker/worker.h"
#include "job/ecr/ecr.h"
#include "runner/downloader/manager.h"
#include "service/claimer.h"
#include "service/task_channel.h"
#include "service/task_worker.h"

namespace quillbay::service {
namespace {

std::string Hostname() {
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0 || buf[0] == '\0') return "unknown";
  return buf;
}

}  // namespace

Error Add(const Context& ctx, Config config) {
  if (config.system == nullptr || config.driver == nullptr) {
    return Error::New("task service: no system runner or driver");
  }
  // A pointer, so that the loops registered below can hold it by value.
  Clock* const clock = config.clock ? config.clock : &Clock::Real();
  runner::ClientInfo info{config.driver->Platform(),
                          {config.agent_name, config.version, Hostname()}};
  // One metrics object for every runner API client of the service.
  std::shared_ptr<httpclient::Tracer> metrics;
  if (config.http_stats_tracing) metrics = httpclient::Metrics::New(ctx);
  // One transport for every runner API client of the service: a task's client then holds no
  // connections of its own while its task runs quietly, and a new task's first calls reuse a
  // connection (and its TLS session) of the ones before. Each task calls on at most two threads
  // at once (its worker and its step streaming), each claimer on one.
  std::shared_ptr<httpclient::Transport> transport = config.transport;
  if (!transport) {
    const int claimers = static_cast<int>(config.tokens_by_resource_class_name.size());
    transport = httpclient::NewCurlTransport(
        {.max_connections_per_host = 2 * std::max(config.max_concurrent_tasks, 1) + claimers + 2,
         .max_idle_per_host = claimers + 2});
  }
  // Captures copies: the per-task clients are made long after Add has returned.
  auto make_client = [url = config.runner_api_url, transport, info, metrics,
                      clock](secret::String token) {
    return std::make_shared<runner::Client>(runner::Config{.base_url = url,
                                                           .auth_token = std::move(token),
                                                           .info = info,
                                                           .metrics = metrics,
                                                           .transport = transport,
                                                           .clock = clock});
  };
  ClientFactory new_client = [make_client](const secret::String& token) {
    return make_client(token);
  };
  std::shared_ptr<runner::Client> release_client = make_client(secret::String(""));

  auto manager = downloader::DownloadManager::New(
      ctx, {.directory = config.task_agent_dir,
            .user_agent = info.UserAgent(),
            .supported_platforms = config.driver->SupportedPlatforms(),
            .resolver = downloader::ResolverFromClient(*release_client),
            .clock = clock});
  if (!manager.ok()) return Wrap(manager.error(), "error creating download manager");
  // Named variables rather than a structured binding: the lambdas below capture them.
  std::shared_ptr<downloader::DownloadManager> dm = manager->first;
  downloader::CleanupFunc dm_cleanup = manager->second;

  std::shared_ptr<job::ecr::Authenticator> ecr = job::ecr::NewAuthenticator({.clock = clock});
  config.system->AddCleanup([ecr](const Context& c) { return ecr->Stop(c); });

  auto channel = std::make_shared<TaskChannel>(config.max_concurrent_tasks);
  if (Error err = dm->WaitForInitialDownload(ctx)) {
    (void)dm_cleanup(ctx);
    return err;
  }

  for (const auto& [name, token] : config.tokens_by_resource_class_name) {
    auto checker = std::make_unique<checker::Checker>(config.driver->MakeConstraintCheck(name),
                                                      config.check_threshold);
    auto claimer =
        std::make_shared<Claimer>(ClaimerConfig{.label = name,
                                                .client = make_client(token),
                                                .new_task_client = new_client,
                                                .task_agent_override = config.task_agent_override,
                                                .channel = channel.get(),
                                                .idle_timeout = config.idle_timeout,
                                                .single_task_mode = config.single_task_mode,
                                                .cancel_context = config.context_cancel,
                                                .checker = std::move(checker),
                                                .clock = clock});
    config.system->AddService([claimer, channel, name = name, clock](const Context& c) {
      worker::Run(c, ClaimLoop(claimer, name, clock));
      return Error();
    });
    if (config.check_enabled) {
      Duration interval = config.check_interval;
      config.system->AddService([claimer, name = name, interval, clock](const Context& c) {
        worker::Run(c, {.loop_name = "check: " + name,
                        .back_off = std::make_shared<ConstantBackOff>(interval),
                        .work_timeout = std::max(interval, Duration(std::chrono::seconds(30))),
                        .min_loop_time = interval,
                        .work =
                            [claimer](const Context& w) {
                              claimer->RunConstraintCheck(w);
                              return Error();
                            },
                        .clock = clock});
        return Error();
      });
    }
  }

  auto states = std::make_shared<WorkerStates>(config.max_concurrent_tasks);
  config.system->AddGauges(states);
  auto pool = std::make_shared<WorkPool>(WorkPool::Options{});
  for (int i = 0; i < config.max_concurrent_tasks; ++i) {
    auto w = std::make_shared<TaskWorker>(WorkerConfig{
        .channel = channel.get(),
        .context_cancel = config.context_cancel,
        .single_task_mode = config.single_task_mode,
        .info = info,
        .new_task_client = new_client,
        .notify_version = [dm](const Context& c,
                               const std::string& v) { (void)dm->NotifyPotentialNewVersion(c, v); },
        .task_agents = [dm] { return dm->GetTaskAgents(); },
        .ecr = ecr.get(),
        .driver = config.driver,
        .runner_api_url = config.runner_api_url,
        .max_run_time = config.max_run_time,
        .clock = clock,
        .states = states,
        .pool = pool});
    config.system->AddService([w, channel, ecr](const Context& c) { return w->Work(c); });
  }
  // The resolver refers to release_client, so it lives as long as the manager's clean-up.
  config.system->AddCleanup(
      [dm, dm_cleanup = dm_cleanup, release_client](const Context& c) { return dm_cleanup(c); });
  return Error();
}

}  // namespace quillbay::service
