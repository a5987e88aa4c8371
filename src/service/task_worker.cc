#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "common/o11y/o11y.h"
#include "job/envvars/envvars.h"
#include "job/job.h"
#include "service/step/streamer.h"
#include "service/task_service.h"

namespace quillbay::service {

struct TaskWorker::State {
  WorkItem item;
  std::string state = "NEW";
  std::string id;
  std::shared_ptr<runner::Client> external_api;
  driver::TaskAgents agents;
  std::unique_ptr<driver::Task> task;
  driver::TaskLifecycleLogger logger;
  std::unique_ptr<step::Streamer> streamer;
  Error err;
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
    if (config_.driver->Features().SingleTaskModeActive()) config_.context_cancel();
  }
}

Error TaskWorker::ServiceWork(const Context& ctx, WorkItem item) {
  // Stopping the runner drains the task instead of interrupting it.
  auto [task_ctx, cancel_task] = WithCancel(Detached(ctx));
  auto [span_ctx, span] = o11y::StartSpan(task_ctx, "service-work");
  o11y::AddField(span_ctx, "resource_class", item.claim.resource_class);
  const Duration limit = config_.max_run_time + std::chrono::minutes(1);
  const bool give_back = !config_.driver->Features().SingleTaskModeActive();

  State s;
  s.item = std::move(item);
  Chan<Error> done(1);
  Chan<bool> timed_out(1);
  std::unique_ptr<Timer> timer;
  std::thread run;

  Error crash = o11y::Recover(span_ctx, *span, [&]() -> Error {
    while (s.state != "CLEANED") {
      if (s.state == "NEW") {
        s.err = PrepareTask(span_ctx, s);
        s.state = s.err ? "FAILED" : "PREPARED";
      } else if (s.state == "PREPARED") {
        Error err = s.task->Start(span_ctx, s.logger, s.agents);
        if (!err) {
          s.state = "READY";
        } else {
          s.err = err;
          s.state = "FAILED";
          if (AsExact<driver::RetryableError>(err) != nullptr) {
            Error unclaim = s.external_api->UnclaimTask(span_ctx, s.id, s.item.claim.task_token);
            if (!unclaim) {
              o11y::AddField(span_ctx, "to_retry", true);
              s.state = "FINISHED";
            } else {
              o11y::LogError(span_ctx, "task: problem unclaiming for retry", unclaim);
              o11y::AddField(span_ctx, "to_retry", false);
            }
          }
        }
      } else if (s.state == "READY") {
        driver::Task* task = s.task.get();
        Context run_ctx = span_ctx;
        run = std::thread([&done, task, run_ctx, span, this] {
          Error err;
          try {
            err = task->Run(run_ctx, config_.runner_api_url, config_.max_run_time);
          } catch (...) {
            err = o11y::HandlePanic(run_ctx, *span, std::current_exception());
          }
          done.TrySend(std::move(err));
        });
        timer = config_.clock->AfterFunc(limit, [&timed_out] { timed_out.TrySend(true); });
        s.state = "RUNNING";
      } else if (s.state == "RUNNING") {
        Error run_err;
        bool finished = false;
        auto on_done = OnReceive(done, [&](Error e) {
          run_err = std::move(e);
          finished = true;
        });
        // The drain watcher: the worker's context ending is noted in the step, then the wait
        // goes on for the completion or the time limit on the task's own context.
        Result<size_t> fired = Select(ctx,
                                      OnReceive(done,
                                                [&](Error e) {
                                                  run_err = std::move(e);
                                                  finished = true;
                                                }),
                                      OnReceive(timed_out, [](bool) {}));
        if (!fired.ok()) {
          o11y::AddField(span_ctx, "draining", true);
          s.logger.Log("received shutdown signal and will start draining task");
          fired = Select(span_ctx, std::move(on_done), OnReceive(timed_out, [](bool) {}));
        }
        if (finished) {
          s.err = Wrap(run_err, "could not run task");
        } else {
          s.err = Errorf("task exceeded max run time \"{}\": \"{}\"",
                         FormatDuration(config_.max_run_time), FormatDuration(limit));
        }
        s.state = s.err ? "FAILED" : "FINISHED";
      } else if (s.state == "FAILED") {
        Error err = s.external_api->FailTask(span_ctx, config_.clock->Now(),
                                             s.item.claim.allocation, s.err.Message());
        s.err = Join({s.err, err});
        s.state = "FINISHED";
      } else if (s.state == "FINISHED") {
        if (s.task) {
          Error err = s.task->Cleanup(span_ctx);
          s.err = Join({s.err, Wrap(err, "could not clean up task")});
          if (Error stop = ctx.Err()) s.logger.Log("shutting down: " + stop.Message());
          if (s.streamer) s.streamer->End();
          err = s.external_api->TaskCleanup(span_ctx);
          s.err = Join({s.err, Wrap(err, "could not call execution cleanup")});
        }
        s.state = "CLEANED";
      }
    }
    return Error();
  });

  timer.reset();
  cancel_task();  // also ends anything still running under the task context
  if (run.joinable()) run.join();
  if (give_back) config_.channel->TaskComplete();
  Error result = Join({s.err, crash});
  o11y::End(span, &result);
  return result;
}

Error TaskWorker::PrepareTask(const Context& task_ctx, State& s) {
  const runner::TaskClaim& claim = s.item.claim;
  s.external_api = config_.new_task_client(claim.task_token);
  config_.notify_version(task_ctx, claim.agent_version);
  s.agents = config_.task_agents();

  Result<runner::TaskConfig> tc = s.external_api->TaskConfig(task_ctx);
  if (!tc.ok()) return Wrap(tc.error(), "could not make new task");
  Result<job::Description> job = job::UnMarshal(tc->job_config);
  if (!job.ok()) return Wrap(job.error(), "could not make new task");
  auto [job_id, index] = tc->TaskRef();
  job::envvars::Environment env{&tc->secret_env, &tc->built_in_env};
  if (Error err = job::envvars::Expand(task_ctx, *config_.ecr, job->containers, env)) {
    return Wrap(err, "could not make new task");
  }
  driver::TaskConfig config{.job_id = job_id,
                            .index = index,
                            .external_api = s.external_api,
                            .claim = claim,
                            .job = std::move(*job),
                            .is_ssh_enabled = tc->IsSSHEnabled(),
                            .secret_env = tc->secret_env,
                            .built_in_env = tc->built_in_env};
  s.task = config_.driver->MakeTask(std::move(config), s.item.label);
  if (!s.task) return Errorf("could not make new task: driver made no task");
  s.id = tc->task_id;
  o11y::AddField(task_ctx, "task_id", s.id);

  s.streamer = step::NewSpinUpStreamer(task_ctx, s.external_api, claim.allocation, *config_.clock);
  std::shared_ptr<step::Sink> out = s.streamer->Out();
  s.logger = driver::TaskLifecycleLogger([out](std::string_view b) { (void)out->Write(b); },
                                         Header(claim), config_.clock);
  return Error();
}

std::string TaskWorker::Header(const runner::TaskClaim& claim) {
  return fmt::format(
      "Quillbay-runner version {} ({})\r\nTask-agent version {}\r\nPlatform info {}\r\n",
      config_.info.agent_info.version, config_.info.agent_info.name, claim.agent_version,
      config_.driver->Platform().String());
}

}  // namespace quillbay::service
