// A fake runner API for unit tests: a transport that answers the runner API's routes and
// records every call as the API received it. One for every test of code that talks to the
// runner API, so the tests agree on what the API answers by default.
//
//   auto api = std::make_shared<runner::testing::FakeRunnerAPI>();
//   api->Answer("/api/v2/task/config", 400);      // every later call of the route
//   api->AnswerOnce("/api/v3/runner/claim", 204); // the next call only
//   runner::Client client({.base_url = "https://runner.test", .transport = api});
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/httpclient/transport.h"
#include "common/mutex.h"

namespace quillbay::runner::testing {

// One call as the runner API received it.
struct Call {
  std::string method;
  std::string url;    // as sent
  std::string route;  // the path from "/api/", without the query
  std::string query;  // after "?", or empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  Time at;         // on the fake's clock
  int status = 0;  // what the fake answered

  // The header's value, or "<absent>".
  std::string Header(const std::string& name) const;
  // The body as JSON (null when there is none).
  nlohmann::json Json() const;
  // The Base64-decoded text of a string member of the body ("out" of a step output, "message"
  // of a failure report).
  std::string Decoded(const std::string& member) const;
};

struct Answer {
  int status = 200;
  std::string body;
};

inline constexpr const char* kClaim = "/api/v3/runner/claim";
inline constexpr const char* kUnclaim = "/api/v3/runner/unclaim";
inline constexpr const char* kRelease = "/api/v2/tasks/download";
inline constexpr const char* kTaskConfig = "/api/v2/task/config";
inline constexpr const char* kStepStart = "/api/v2/step/start";
inline constexpr const char* kStepOutput = "/api/v2/step/output";
inline constexpr const char* kStepEnd = "/api/v2/step/end";
inline constexpr const char* kFail = "/api/v2/task/event/fail";
inline constexpr const char* kCleanup = "/api/v2/task/event/cleanup";

// Thread-safe.
class FakeRunnerAPI : public httpclient::Transport {
 public:
  // Calls are stamped with clock's time (the real clock when null).
  explicit FakeRunnerAPI(const Clock* clock = nullptr) : clock_(clock) {}

  // Answers every later call of route (unless a queued answer comes first).
  void Answer(const std::string& route, int status, std::string body = "");
  // Answers the next call of route only; several queue up in order.
  void AnswerOnce(const std::string& route, int status, std::string body = "");
  // Runs on the calling thread while a call is answered, before the answer is chosen.
  void OnCall(std::function<void(const Call&)> fn);

  // Without an answer of its own, a route gets: claim: a task (task-agent 1.0.0, task token
  // "tt", resource class "rc", allocation "al"); task configuration: task "job-1" with an
  // empty job; anything else: 200 with "{}".
  Result<httpclient::TransportResponse> RoundTrip(const Context& ctx,
                                                  const httpclient::TransportRequest& req,
                                                  httpclient::ConnectionTrace* trace) override;
  void CloseIdleConnections() override {}

  std::vector<Call> Calls() const;
  // The routes called, in order.
  std::vector<std::string> Routes() const;
  // The same, with each run of consecutive step outputs shown once.
  std::vector<std::string> RoutesCollapsed() const;
  std::vector<Call> CallsOf(const std::string& route) const;
  // The step output received so far, decoded and joined.
  std::string StepOutputText() const;
  // The message of the last failure report, decoded; "<absent>" when there was none.
  std::string FailMessage() const;
  // Wait in real time (10 s at most) for n calls, or for a call of route.
  bool AwaitCalls(size_t n) const;
  bool AwaitRoute(const std::string& route) const;

 private:
  bool CalledLocked(const std::string& route) const REQUIRES(mu_);

  const Clock* clock_;
  mutable Mutex mu_;
  mutable CondVar arrived_;
  std::map<std::string, testing::Answer> standing_ GUARDED_BY(mu_);
  std::map<std::string, std::deque<testing::Answer>> queued_ GUARDED_BY(mu_);
  std::function<void(const Call&)> on_call_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

}  // namespace quillbay::runner::testing
