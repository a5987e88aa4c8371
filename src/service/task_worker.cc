#include "service/task_worker.h"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <thread>

#include "common/chan.h"
#include "common/memory.h"
#include "common/o11y/o11y.h"
#include "job/envvars/envvars.h"
#include "job/job.h"
#include "service/step/streamer.h"

namespace quillbay::service {

const char* TaskStateName(TaskState state) {
  switch (state) {
    case TaskState::kNew:
      return "NEW";
    case TaskState::kPrepared:
      return "PREPARED";
    case TaskState::kReady:
      return "READY";
    case TaskState::kRunning:
      return "RUNNING";
    case TaskState::kFailed:
      return "FAILED";
    case TaskState::kFinished:
      return "FINISHED";
    case TaskState::kCleaned:
      return "CLEANED";
  }
  return "UNKNOWN";
}

void WorkerStates::Move(std::optional<TaskState> from, std::optional<TaskState> to) {
  counts_[Index(from)].fetch_sub(1, std::memory_order_relaxed);
  counts_[Index(to)].fetch_add(1, std::memory_order_relaxed);
}

std::map<std::string, std::vector<system::TaggedValue>> WorkerStates::Gauges(const Context&) {
  std::vector<system::TaggedValue> values;
  for (size_t i = 0; i < counts_.size(); ++i) {
    std::string name = i == 0 ? "IDLE" : TaskStateName(static_cast<TaskState>(i - 1));
    values.push_back(
        {static_cast<double>(counts_[i].load(std::memory_order_relaxed)), {"state:" + name}});
  }
  return {{"in_state", std::move(values)}};
}

// Everything one task accumulates on its way.
struct TaskWorker::Run {
  explicit Run(WorkItem w) : item(std::move(w)) {}

  WorkItem item;
  TaskState state = TaskState::kNew;
  std::string id;
  std::shared_ptr<runner::Client> external_api;
  driver::TaskAgents agents;
  std::unique_ptr<driver::Task> task;
  driver::TaskLifecycleLogger logger;
  std::unique_ptr<step::Streamer> streamer;
  Error err;

  // The run activity reports exactly one value; the timer fires at most once.
  Chan<Error> done{1};
  Chan<bool> timed_out{1};
  std::unique_ptr<Timer> timer;
  std::thread runner;
  o11y::Span* span = nullptr;  // of "service-work"; a crash of Run is recorded on it
};

Error TaskWorker::Work(const Context& ctx) {
  while (true) {
    Result<WorkItem> item = config_.channel->Tasks().Receive(ctx);
    if (!item.ok()) return Error();  // the context ended
    const std::string label = item->label;
    if (Error err = ServiceWork(ctx, std::move(*item))) {
      o11y::LogError(ctx,
                     fmt::format("Error while running task, refer to {} for common runner "
                                 "troubleshooting",
                                 kTroubleshootingURL),
                     err, {o11y::Field("task", label)});
    }
    if (config_.single_task_mode) config_.context_cancel();
  }
}

Error TaskWorker::ServiceWork(const Context& ctx, WorkItem item) {
  // Stopping the runner drains the task instead of interrupting it.
  auto [task_ctx, cancel_task] = WithCancel(Detached(ctx));
  auto started = o11y::StartSpan(task_ctx, "service-work");  // captured below
  const Context& span_ctx = started.first;
  const o11y::SpanPtr& span = started.second;
  o11y::AddField(span_ctx, "resource_class", item.claim.resource_class);
  // Started tasks are counted at once; how each ended, with the span.
  (void)o11y::FromContext(span_ctx).MetricsProvider().Count(
      "tasks_started", 1, {"resource_class:" + item.claim.resource_class}, 1);
  span->RecordMetric(o11y::Incr("tasks_ended", {"resource_class", "task_state", "result"}));

  Run r(std::move(item));
  r.span = span.get();
  if (config_.states) config_.states->Move(std::nullopt, r.state);
  Error crash = o11y::Recover(span_ctx, *span, [&]() -> Error {
    Drive(ctx, span_ctx, r);
    return Error();
  });

  if (r.timer) r.timer->Stop();
  cancel_task();  // also ends anything still running under the task context
  if (r.runner.joinable()) r.runner.join();
  config_.channel->TaskComplete(std::move(r.item.unit));
  o11y::AddField(span_ctx, "task_state", TaskStateName(r.state));
  if (config_.states) config_.states->Move(r.state, std::nullopt);
  Error result = Join({r.err, crash});
  o11y::End(span, &result);
  return result;
}

// The task's road, in order. Each step records the state it reached, so that a crash shows
// where it happened.
void TaskWorker::Drive(const Context& worker_ctx, const Context& ctx, Run& r) {
  bool report = false;
  if (Error err = Prepare(ctx, r)) {
    r.err = err;
    report = true;
  } else {
    SetState(r, TaskState::kPrepared);
    Error start = r.task->Start(ctx, r.logger, r.agents);
    // A start is the memory-heavy part of a task (answers read, a task-agent copied through
    // buffers); what it freed goes back before the task runs for hours.
    memory::ReleaseFree();
    if (start) {
      r.err = start;
      report = !HandBackForRetry(ctx, r);
    } else {
      SetState(r, TaskState::kReady);
      StartRun(ctx, r);
      SetState(r, TaskState::kRunning);
      r.err = AwaitRun(worker_ctx, ctx, r);
      report = static_cast<bool>(r.err);
    }
  }
  if (report) {
    SetState(r, TaskState::kFailed);
    ReportFailure(ctx, r);
  }
  SetState(r, TaskState::kFinished);
  CleanUp(worker_ctx, ctx, r);
  SetState(r, TaskState::kCleaned);
}

void TaskWorker::SetState(Run& r, TaskState state) {
  if (config_.states) config_.states->Move(r.state, state);
  r.state = state;
}

Error TaskWorker::Prepare(const Context& ctx, Run& r) {
  const runner::TaskClaim& claim = r.item.claim;
  r.external_api = config_.new_task_client(claim.task_token);
  config_.notify_version(ctx, claim.agent_version);
  r.agents = config_.task_agents();

  Result<runner::TaskConfig> tc = r.external_api->TaskConfig(ctx);
  if (!tc.ok()) return Wrap(tc.error(), "could not make new task");
  Result<job::Description> job = job::UnMarshal(tc->job_config);
  if (!job.ok()) return Wrap(job.error(), "could not make new task");
  auto [job_id, index] = tc->TaskRef();
  job::envvars::Environment env{&tc->secret_env, &tc->built_in_env};
  if (Error err = job::envvars::Expand(ctx, *config_.ecr, job->containers, env)) {
    return Wrap(err, "could not make new task");
  }
  driver::TaskConfig config{.job_id = job_id,
                            .index = index,
                            .external_api = r.external_api,
                            .claim = claim,
                            .job = std::move(*job),
                            .is_ssh_enabled = tc->IsSSHEnabled(),
                            .secret_env = tc->secret_env,
                            .built_in_env = tc->built_in_env};
  r.task = config_.driver->MakeTask(std::move(config), r.item.label);
  if (!r.task) return Error::New("could not make new task: driver made no task");
  r.id = tc->task_id;
  o11y::AddField(ctx, "task_id", r.id);

  r.streamer =
      step::NewSpinUpStreamer(ctx, r.external_api, claim.allocation, *config_.pool, *config_.clock);
  r.logger = driver::TaskLifecycleLogger(r.streamer->Out(), Header(claim), config_.clock);
  return Error();
}

// After a 429 the task's client refuses every call for 10 seconds; a call that ends the task has
// no later chance, so it waits that out rather than leave the task claimed with no outcome.
Error TaskWorker::EndingCall(const Context& ctx, const std::function<Error()>& call) {
  return runner::WaitingOutRateLimits(ctx, *config_.clock, call);
}

bool TaskWorker::HandBackForRetry(const Context& ctx, Run& r) {
  if (!driver::IsRetryable(r.err)) return false;
  if (Error err = EndingCall(
          ctx, [&] { return r.external_api->UnclaimTask(ctx, r.id, r.item.claim.task_token); })) {
    o11y::LogError(ctx, "task: problem unclaiming for retry", err);
    o11y::AddField(ctx, "to_retry", false);
    return false;
  }
  o11y::AddField(ctx, "to_retry", true);
  return true;
}

void TaskWorker::StartRun(const Context& ctx, Run& r) {
  driver::Task* task = r.task.get();
  r.runner = std::thread([&done = r.done, task, span = r.span, ctx, this] {
    pthread_setname_np(pthread_self(), "task-run");
    Error err = o11y::Recover(
        ctx, *span, [&] { return task->Run(ctx, config_.runner_api_url, config_.max_run_time); });
    (void)done.TrySend(std::move(err));  // capacity 1 and the only sender: never full
  });
  const Duration limit = config_.max_run_time + std::chrono::minutes(1);
  r.timer = config_.clock->AfterFunc(limit, [&timed_out = r.timed_out] {
    (void)timed_out.TrySend(true);  // fires once: never full
  });
}

Error TaskWorker::AwaitRun(const Context& worker_ctx, const Context& ctx, Run& r) {
  Error run_err;
  bool finished = false;
  auto on_done = [&](Error e) {
    run_err = std::move(e);
    finished = true;
  };
  // The drain watcher: the worker's context ending is noted in the step, then the wait goes on
  // for the completion or the time limit on the task's own context.
  Result<size_t> fired =
      Select(worker_ctx, OnReceive(r.done, on_done), OnReceive(r.timed_out, [](bool) {}));
  if (!fired.ok()) {
    o11y::AddField(ctx, "draining", true);
    r.logger.Log("received shutdown signal and will start draining task");
    // Only the task context's end can stop this wait, and it ends after the clean-up.
    (void)Select(ctx, OnReceive(r.done, on_done), OnReceive(r.timed_out, [](bool) {}));
  }
  if (finished) return Wrap(run_err, "could not run task");
  const Duration limit = config_.max_run_time + std::chrono::minutes(1);
  return Errorf("task exceeded max run time \"{}\": \"{}\"", FormatDuration(config_.max_run_time),
                FormatDuration(limit));
}

void TaskWorker::ReportFailure(const Context& ctx, Run& r) {
  Error err = EndingCall(ctx, [&] {
    return r.external_api->FailTask(ctx, config_.clock->Now(), r.item.claim.allocation,
                                    r.err.Message());
  });
  r.err = Join({r.err, err});
}

void TaskWorker::CleanUp(const Context& worker_ctx, const Context& ctx, Run& r) {
  if (!r.task) return;
  r.err = Join({r.err, Wrap(r.task->Cleanup(ctx), "could not clean up task")});
  if (Error stop = worker_ctx.Err()) r.logger.Log("shutting down: " + stop.Message());
  if (r.streamer) r.streamer->End();
  Error cleanup = EndingCall(ctx, [&] { return r.external_api->TaskCleanup(ctx); });
  r.err = Join({r.err, Wrap(cleanup, "could not call execution cleanup")});
}

std::string TaskWorker::Header(const runner::TaskClaim& claim) {
  return fmt::format(
      "Quillbay-runner version {} ({})\r\nTask-agent version {}\r\nPlatform info {}\r\n",
      config_.info.agent_info.version, config_.info.agent_info.name, claim.agent_version,
      config_.driver->Platform().String());
}

}  // namespace quillbay::service
