// The runner's client of the runner API: claims and unclaims tasks, resolves task-agent
// releases, fetches task configurations and reports task and step events. Every call goes
// through the retrying HTTP client (5 seconds per attempt, about 5 minutes in all).
//
// Three kinds of client exist: one per resource class (resource-class token), one without a
// credential (release resolution), and one per task (task token).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/errors.h"
#include "common/httpclient/client.h"
#include "runner/messages.h"

namespace quillbay::runner {

// A claim answered 204: nothing to do. Plain error, told apart by the claim loop.
const Error& ErrNoTaskClaimed();
// The mark of a call answered 429, or refused during the pause after one (Is tells it).
const Error& ErrRateLimited();
// True for errors of this client's calls that a 429 caused: answered 429, or refused during the
// pause after one.
bool IsRateLimited(const Error& err);
// Runs call; while it fails for a 429, waits out the client's 10-second pause on clock and runs it
// again, six runs at most. For the calls whose loss would leave the runner API without a task's
// outcome or its step. Ends early, with the call's last error, when ctx ends.
Error WaitingOutRateLimits(const Context& ctx, Clock& clock, const std::function<Error()>& call);
// An unclaim answered 409: the server refuses another retry of the task. A warning.
const Error& ErrTaskRetriesExhausted();

struct Config {
  std::string base_url;
  secret::String auth_token;  // empty for the release-resolving client
  ClientInfo info;
  std::shared_ptr<httpclient::Tracer> metrics;  // connection tracing, when wanted
  // Test seams: a transport of the test's own, a CA bundle, the clock of retries and 429s.
  std::shared_ptr<httpclient::Transport> transport;
  std::string ca_file;
  Clock* clock = nullptr;
};

// Holds no mutable state of its own; safe for concurrent use.
class Client {
 public:
  explicit Client(Config config);

  const std::string& BaseURL() const { return base_url_; }

  // A claimed task, ErrNoTaskClaimed, or "error calling Quillbay: <text>".
  Result<TaskClaim> ClaimTask(const Context& ctx);
  // ErrTaskRetriesExhausted on 409; other failures as the HTTP client returns them.
  Error UnclaimTask(const Context& ctx, std::string_view task_id, const secret::String& task_token);
  Result<Release> ResolveAgent(const Context& ctx, const std::string& version,
                               const std::string& os, const std::string& arch);
  // The task configuration, or "error calling Quillbay: <text>".
  Result<runner::TaskConfig> TaskConfig(const Context& ctx);
  Error TaskCleanup(const Context& ctx);
  // "error calling Quillbay: <text>" on failure.
  Error FailTask(const Context& ctx, Time failed_at, std::string_view allocation,
                 std::string_view message);
  Error StepStart(const Context& ctx, const runner::StepStart& event);
  Error StepOutput(const Context& ctx, const runner::StepOutput& event);
  Error StepEnd(const Context& ctx, const runner::StepEnd& event);

 private:
  Error Post(const Context& ctx, const char* route, std::string body, bool user_agent);

  std::string base_url_;
  Info info_;
  std::string user_agent_;
  std::unique_ptr<httpclient::Client> client_;
};

}  // namespace quillbay::runner
