#include "driver/kubernetes/task.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "common/chan.h"
#include "common/mutex.h"
#include "common/o11y/escape.h"
#include "common/o11y/o11y.h"
#include "common/wakeup.h"
#include "driver/kubernetes/container.h"
#include "driver/kubernetes/describer.h"
#include "driver/kubernetes/fields.h"
#include "driver/kubernetes/pod.h"
#include "driver/kubernetes/startup.h"
#include "kube/retry.h"
#include "kube/status.h"

namespace quillbay::driver::kubernetes {
namespace {

using nlohmann::json;

// The task-agent's standard input: empty until Run puts the task token in, then read once.
// The preparatory exec calls of Start read it too and find it empty.
class TokenStdin final : public k8s::Source {
 public:
  void Put(const secret::String& token) {
    MutexLock lock(mu_);
    data_ = token.Value();
    pos_ = 0;
  }

  Result<std::size_t> Read(const Context&, std::span<char> buf) override {
    MutexLock lock(mu_);
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    if (pos_ == data_.size() && !data_.empty()) {
      // Read to the end: the token leaves the runner's memory.
      std::fill(data_.begin(), data_.end(), '\0');
      data_.clear();
      pos_ = 0;
    }
    return n;
  }

 private:
  Mutex mu_;
  std::string data_ GUARDED_BY(mu_);
  std::size_t pos_ GUARDED_BY(mu_) = 0;
};

// What Cleanup needs of a created object: its name and namespace. The rest stays out of the
// task's memory while it runs (a secret's data holds the task token).
json ObjectRef(const json& object) {
  const json& meta = Member(object, "metadata");
  return {{"metadata", {{"name", Text(meta, "name")}, {"namespace", Text(meta, "namespace")}}}};
}

Error CannotRunMachineJob() {
  return Error::New("cannot run a machine job in kubernetes mode. Please use machine mode instead");
}

// Whether the first "logging" container status of pod says ready.
bool LoggingReady(const json& pod) {
  const json& statuses = Member(Member(pod, "status"), "containerStatuses");
  if (!statuses.is_array()) return true;
  for (const json& status : statuses) {
    if (Text(status, "name") != "logging") continue;
    const json& ready = Member(status, "ready");
    return ready.is_boolean() && ready.get<bool>();
  }
  return true;
}

// Deleting a task's object is idempotent, so a server error is worth another attempt too, and
// an object already gone (an earlier attempt whose answer was lost, the garbage collector) is
// deleted. A secret left by one 500 would keep the task token in the cluster until the garbage
// collector's threshold, and its name would fail the task's next attempt.
bool DeletionRetriable(const Error& err) {
  if (k8s::IsRetriable(err)) return true;
  const k8s::StatusError* status = k8s::AsStatusError(err);
  return status != nullptr && status->HttpStatus() >= 500;
}

Error DeleteObject(const Context& ctx, TaskRecord& record, const k8s::Resource& res,
                   const std::string& ns, const std::string& name) {
  return k8s::RetryOn(
      [&] {
        Error err = record.client->Delete(ctx, res, ns, name, {.propagation_policy = "Foreground"});
        const k8s::StatusError* status = err ? k8s::AsStatusError(err) : nullptr;
        return status != nullptr && status->Reason() == "NotFound" ? Error() : err;
      },
      DeletionRetriable, k8s::DeletionRetry(), *record.clock);
}

// What Run learns from the watch of the pod's "Unhealthy" events while the agent's exec runs on
// its thread. The watch's callbacks and its re-openings (jobs of the pool) write it.
struct Liveness {
  Mutex mu;
  CondVar changed;
  std::string container;
  CancelFunc cancel_agent;  // ends the agent's exec (and a re-opening's retries)
  // Occurrences already seen, by uid and resource version. A re-opened watch lists the pod's
  // events again; an old probe failure listed again after the connection was lost must not
  // end the task while its agent still runs. A repeated failure bumps the event's count and so
  // its resource version, and counts again.
  std::set<std::string> seen GUARDED_BY(mu);
  Error unhealthy GUARDED_BY(mu);       // the last probe failure while the exec was connected
  bool lost GUARDED_BY(mu) = false;     // the exec's connection was cut
  bool stopped GUARDED_BY(mu) = false;  // a probe failed after that: the agent has ended
  Error failed GUARDED_BY(mu);          // a watch that could not be opened again
  bool reopening GUARDED_BY(mu) = false;
  bool done GUARDED_BY(mu) = false;  // Run is over
  std::unique_ptr<k8s::Watch> watch GUARDED_BY(mu);

  void OnEvent(const k8s::WatchEvent& event) {
    if (event.type == k8s::WatchEventType::kError || Text(event.object, "kind") != "Event") return;
    const json& meta = Member(event.object, "metadata");
    const std::string uid = Text(meta, "uid");
    MutexLock lock(mu);
    if (!uid.empty() && !seen.insert(uid + "/" + Text(meta, "resourceVersion")).second) return;
    if (lost) {
      stopped = true;
      changed.NotifyAll();
      return;
    }
    unhealthy = Errorf("task agent stopped running in container {}: {}", o11y::Quote(container),
                       Text(event.object, "message"));
  }
};

class PodTask final : public Task {
 public:
  explicit PodTask(TaskRecord record)
      : record_(std::move(record)),
        pool_(record_.pool ? record_.pool : std::make_shared<WorkPool>(WorkPool::Options{})),
        describer_(record_.client, k8s::IsRetriable, *record_.clock, *pool_),
        stdin_(std::make_shared<TokenStdin>()) {
    ExecFunc exec = record_.exec_func ? record_.exec_func : RealExec(record_.rest_config);
    channel_ = std::make_unique<ContainerChannel>(std::move(exec), record_.namespace_name,
                                                  record_.exec_user, stdin_);
  }

  ~PodTask() override { describer_.Stop(); }

  Error Start(const Context& ctx, TaskLifecycleLogger logger, TaskAgents agents) override {
    const std::string name = ObjectName(record_);
    o11y::AddField(ctx, "pod", name);
    logger_ = logger;
    describer_.Describe(ctx, record_.namespace_name, name, logger);

    const job::Description& job = record_.tc.job;
    json containers = MapContainers(job.containers, TemplateContainer(record_), record_.Pidfile());
    if (containers.empty()) return CannotRunMachineJob();
    if (containers.size() > 1) {
      std::string base_url = record_.tc.external_api ? record_.tc.external_api->BaseURL() : "";
      containers.push_back(LoggingContainer(record_.logging_image, base_url,
                                            TemplateContainer(record_), record_.tc.claim.allocation,
                                            record_.namespace_name, name, name));
    }
    if (record_.IsSSHEnabled()) {
      Result<Advertise> advertise = record_.ssh_reruns->Reserve(ctx);
      if (!advertise.ok()) return Wrap(advertise.error(), "failed to set up SSH rerun");
      record_.ssh_advertise = *advertise;
    }
    if (Error err = CreateSecret(ctx, record_)) return Retryable(err);
    record_.secret = ObjectRef(*record_.secret);
    if (Error err = CreatePod(ctx, record_, containers)) return Retryable(err);
    record_.pod = ObjectRef(*record_.pod);
    record_.pod_config = json();

    Result<json> running = WaitForStartup(ctx, *record_.client, k8s::IsRetriable,
                                          record_.namespace_name, name, *record_.clock);
    if (!running.ok()) return Retryable(running.error());
    if (!LoggingReady(*running)) {
      o11y::LogError(ctx, "check logging container", o11y::NewWarning("failed readiness check"));
    }

    channel_->Setup(ctx, name, "primary");
    const std::string& container = channel_->Name();
    Result<std::string> agent = SelectAgent(ctx, agents);
    if (!agent.ok()) {
      return Wrapf(agent.error(), "failed to retrieve task agent for container {}",
                   o11y::Quote(container));
    }
    if (record_.IsSharedVolumeEnabled()) {
      // The task pod mounts the volume where the runner keeps its downloads: same paths.
      record_.task_agent_dir = std::filesystem::path(*agent).parent_path().string();
      return Error();
    }
    const std::string target = record_.AgentLocation();
    const std::string link = record_.QuillbaySymlink();
    if (Error err = channel_->CopyTo(ctx, *agent, target)) {
      return Retryable(Wrapf(err, "failed to copy quillbay-agent into container {}, Error",
                             o11y::Quote(container)));
    }
    if (Error err = channel_->Cmd(ctx, "chmod +x " + target)) {
      return Wrapf(err, "failed to set exec permission for quillbay-agent in container {}, Error",
                   o11y::Quote(container));
    }
    if (Error err = channel_->Cmd(ctx, fmt::format("ln -s {} {}", target, link))) {
      return Wrapf(err, "failed to create symlink {} from target {} in container {}",
                   o11y::Quote(link), o11y::Quote(target), o11y::Quote(container));
    }
    return Error();
  }

  Error Run(const Context& ctx, const std::string& runner_api_base_url,
            Duration max_run_time) override {
    const std::string name = ObjectName(record_);
    const std::string& container = channel_->Name();
    std::vector<std::string> args = {
        "_internal",
        "agent-runner",
        "--verbose",
        "--runnerAPIBaseURL=" + runner_api_base_url,
        "--allocation=" + record_.tc.claim.allocation,
        "--disableSpinUpStep",
        "--disableIsolatedSSHDir",
        "--maxRunTime=" + FormatDuration(max_run_time),
        "--pidfile=" + record_.Pidfile(),
    };
    if (record_.IsSSHEnabled() && record_.ssh_advertise) {
      args.push_back("--sshAdvertiseAddr=" + record_.ssh_advertise->addr);
    }
    std::string line = fmt::format("PATH={}:$PATH {} {}", record_.task_agent_dir,
                                   record_.AgentLocation(), fmt::join(args, " "));

    // The agent's exec runs on this thread; the watch's callbacks note what it sees meanwhile.
    auto [agent_ctx, cancel_agent] = WithCancel(ctx);
    auto live = std::make_shared<Liveness>();
    live->container = container;
    live->cancel_agent = cancel_agent;
    // Opened before the agent starts, so that no agent runs whose end the runner cannot see.
    if (Error err = OpenLivenessWatch(agent_ctx, name, live)) {
      return Wrapf(err, "failed to watch events for Pod {}", o11y::Quote(name));
    }
    stdin_->Put(record_.tc.claim.task_token);
    Error err = channel_->Cmd(agent_ctx, line);

    if (err && Is(err, k8s::ErrConnectionUnexpectedlyTerminated()) && !ctx.Err()) {
      // The agent may still run: it has ended once the pod's next probe failure comes.
      {
        MutexLock lock(live->mu);
        live->lost = true;
      }
      o11y::LogError(ctx, "run: error", err);
    }
    OnContextEnd on_end(ctx, [live] {
      MutexLock lock(live->mu);
      live->changed.NotifyAll();
    });
    Error outcome;
    {
      MutexLock lock(live->mu);
      while (live->lost && !live->stopped && !live->failed && !ctx.Err()) {
        live->changed.Wait(live->mu);
      }
      // A watch that could not be opened again ended the exec, or the wait after a cut.
      if (live->lost) {
        outcome = live->stopped ? Error() : live->failed ? live->failed : ctx.Err();
      } else if (err) {
        if (live->failed) {
          outcome = live->failed;
        } else if (ctx.Err()) {
          outcome = ctx.Err();
        } else {
          Error failed =
              Wrapf(err, "running task agent in container {} failed", o11y::Quote(container));
          outcome = live->unhealthy ? Join({live->unhealthy, failed}) : failed;
        }
      }
    }
    on_end.Disarm();
    StopLiveness(live);
    return outcome;
  }

  Error Cleanup(const Context& ctx) override {
    std::vector<Error> errs;
    if (record_.pod && !record_.disable_pod_deletion) {
      std::string ns = Text(Member(*record_.pod, "metadata"), "namespace");
      if (ns.empty()) ns = record_.namespace_name;
      const std::string pod = Text(Member(*record_.pod, "metadata"), "name");
      Error err = DeleteObject(ctx, record_, k8s::kPods, ns, pod);
      if (err) errs.push_back(Wrapf(err, "failed to delete pod: {}", o11y::Quote(pod)));
    }
    if (record_.secret) {
      std::string ns = Text(Member(*record_.secret, "metadata"), "namespace");
      if (ns.empty()) ns = record_.namespace_name;
      const std::string secret = Text(Member(*record_.secret, "metadata"), "name");
      Error err = DeleteObject(ctx, record_, k8s::kSecrets, ns, secret);
      if (err) errs.push_back(Wrapf(err, "failed to delete secret: {}", o11y::Quote(secret)));
    }
    if (record_.IsSSHEnabled() && record_.ssh_advertise) {
      record_.ssh_reruns->Free(*record_.ssh_advertise);
      record_.ssh_advertise.reset();
    }
    describer_.Stop();
    return Join(std::move(errs));
  }

 private:
  // The task-agent for the platform of the pod's node (autodetection on), else linux/amd64.
  Result<std::string> SelectAgent(const Context& ctx, const TaskAgents& agents) {
    if (!record_.autodetect_platform) return agents.GetAgentPath("linux", "amd64");
    const std::string name = ObjectName(record_);
    Result<json> pod = k8s::RetryOn(
        [&] { return record_.client->Get(ctx, k8s::kPods, record_.namespace_name, name); },
        k8s::IsRetriable, k8s::StandardAPIRetry(), *record_.clock);
    if (!pod.ok()) return Wrap(pod.error(), "error retreiving pod details");
    const std::string node_name = Text(Member(*pod, "spec"), "nodeName");
    Result<json> node =
        k8s::RetryOn([&] { return record_.client->Get(ctx, k8s::kNodes, "", node_name); },
                     k8s::IsRetriable, k8s::StandardAPIRetry(), *record_.clock);
    if (!node.ok()) return Wrap(node.error(), "error retreiving pod architecture");
    const json& labels = Member(Member(*node, "metadata"), "labels");
    const std::string arch = Text(labels, "kubernetes.io/arch");
    if (arch.empty()) return Error::New("error determining exec pod host node CPU architecture");
    const std::string os = Text(labels, "kubernetes.io/os");
    if (os.empty()) return Error::New("error determining exec pod host node os");
    return agents.GetAgentPath(os, arch);
  }

  // Opens a watch of the pod's "Unhealthy" events (its liveness probe failing) whose events go
  // to live; when it ends, a job of the pool opens the next one.
  Error OpenLivenessWatch(const Context& ctx, const std::string& name,
                          const std::shared_ptr<Liveness>& live) {
    k8s::WatchHandlers handlers{
        .on_event = [live](k8s::WatchEvent&& event) { live->OnEvent(event); },
        .on_end =
            [this, ctx, name, live](const Error&) {
              MutexLock lock(live->mu);
              if (live->done || live->reopening) return;
              live->reopening = true;
              pool_->Run([this, ctx, name, live] {
                std::unique_ptr<k8s::Watch> ended;
                {
                  MutexLock l(live->mu);
                  ended = std::move(live->watch);
                }
                if (ended) ended->Stop();
                Error err;
                if (!ctx.Err()) err = OpenLivenessWatch(ctx, name, live);
                bool cancel = false;
                {
                  MutexLock l(live->mu);
                  live->reopening = false;
                  if (err && !live->done) {
                    live->failed = err;
                    cancel = true;
                  }
                  live->changed.NotifyAll();
                }
                // The agent is not watched any more: its exec ends. Outside the lock, as the
                // cancellation may end the watch's stream at once.
                if (cancel) live->cancel_agent();
              });
            },
    };
    Result<std::unique_ptr<k8s::Watch>> watch = k8s::RetryOn(
        [&] {
          return record_.client->StartWatch(
              ctx, k8s::kEvents, record_.namespace_name,
              {.field_selector = "reason=Unhealthy,involvedObject.name=" + name}, handlers);
        },
        k8s::IsRetriable, k8s::StandardAPIRetry(), *record_.clock);
    if (!watch.ok()) {
      return Wrapf(watch.error(), "failed to watch events for Pod {}", o11y::Quote(name));
    }
    std::unique_ptr<k8s::Watch> stale;
    MutexLock lock(live->mu);
    if (live->done) {
      stale = std::move(*watch);  // Run is over: stopped below, outside the lock
    } else {
      live->watch = std::move(*watch);
    }
    lock.Unlock();
    if (stale) stale->Stop();
    return Error();
  }

  // Ends the liveness watch once no re-opening is under way.
  static void StopLiveness(const std::shared_ptr<Liveness>& live) {
    std::unique_ptr<k8s::Watch> watch;
    {
      MutexLock lock(live->mu);
      live->done = true;
    }
    live->cancel_agent();  // a re-opening's retries end at once
    {
      MutexLock lock(live->mu);
      while (live->reopening) live->changed.Wait(live->mu);
      watch = std::move(live->watch);
    }
    if (watch) watch->Stop();  // its end callback sees done
  }

  TaskRecord record_;
  std::shared_ptr<WorkPool> pool_;  // outlives the describer
  TaskDescriber describer_;
  std::shared_ptr<TokenStdin> stdin_;
  std::unique_ptr<ContainerChannel> channel_;
  TaskLifecycleLogger logger_;
};

}  // namespace

std::unique_ptr<Task> NewTask(TaskRecord record) {
  return std::make_unique<PodTask>(std::move(record));
}

}  // namespace quillbay::driver::kubernetes
