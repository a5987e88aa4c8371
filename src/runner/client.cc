/*
 * Implements the runner API client: sentinel errors, rate-limit helpers, and Client methods that
 * each build one request for the shared retrying httpclient. Claim, task-config and fail calls
 * pass failures through Wrapped, which keeps only the text and a rate-limited mark. Unclaim turns
 * a 409 into a warning. Release, cleanup and step calls return the HTTP client's error as it is.
 * JSON answers are decoded into a local value by a SuccessDecoder built with JSONInto.
 */
#include "runner/client.h"

#include "common/o11y/o11y.h"

namespace quillbay::runner {

// The function-local static is made once, so each call returns the same object and callers can
// compare against it.
const Error& ErrNoTaskClaimed() {
  static const Error err = Error::New("no task claimed");
  return err;
}

const Error& ErrRateLimited() {
  static const Error err = Error::New("rate limited");
  return err;
}

// The second and third tests catch errors that never went through Wrapped, such as those of the
// step calls, which keep the HTTP client's error.
bool IsRateLimited(const Error& err) {
  return Is(err, ErrRateLimited()) || Is(err, httpclient::ErrServerRequestedExplicitBackoff()) ||
         httpclient::HasStatusCode(err, {429});
}

// With 6 runs, at most 5 pauses of 11 seconds, about 55 seconds of waiting. A non-empty result
// from SleepFor ends the loop early with the call's last error.
Error WaitingOutRateLimits(const Context& ctx, Clock& clock, const std::function<Error()>& call) {
  constexpr int kRuns = 6;
  constexpr Duration kPause = std::chrono::seconds(11);  // the client's pause, and a margin
  Error err = call();
  // runs counts the calls already made, and the first call happens before the loop.
  for (int runs = 1; runs < kRuns && IsRateLimited(err); ++runs) {
    o11y::LogError(ctx, "rate limited; trying again", err);
    if (SleepFor(ctx, kPause, clock)) break;
    err = call();
  }
  return err;
}

const Error& ErrTaskRetriesExhausted() {
  static const Error err = o11y::NewWarning("task retries exhausted");
  return err;
}

namespace {

constexpr const char* kJSON = "application/json; charset=utf-8";

// Keeps only the text: callers cannot inspect status codes of these calls. The one thing they
// can tell is a 429 pause, which the calls that end a task wait out.
Error Wrapped(const Error& err) {
  // Only the message survives, so HasStatusCode on the result finds no code, as the claim test's
  // 401 case shows.
  Error out = Error::New("error calling Quillbay: " + err.Message());
  if (Is(err, httpclient::ErrServerRequestedExplicitBackoff()) ||
      httpclient::HasStatusCode(err, {429})) {
    return WithKind(out, ErrRateLimited());
  }
  return out;
}

// The decoder stores a raw pointer, so target must outlive the request. Each method passes a local
// that is read only after Call returns.
template <typename T, typename Decode>
httpclient::BodyDecoder JSONInto(T* target, Decode decode) {
  return [target, decode](std::string_view body) -> Error {
    auto decoded = decode(body);
    if (!decoded.ok()) return Wrap(decoded.error(), "failed to unmarshal");
    *target = std::move(*decoded);
    return Error();
  };
}

}  // namespace

Client::Client(Config config)
    : base_url_(config.base_url),
      info_(config.info.agent_info),
      user_agent_(config.info.UserAgent()) {
  // A single HTTP client is built per Client and reused for every call. Its retries stop after 5
  // minutes of back-off in all.
  client_ = httpclient::New({.name = "runner-agent",
                             .base_url = config.base_url,
                             .auth_token = config.auth_token,
                             .accept_type = kJSON,
                             .back_off_max_elapsed_time = std::chrono::minutes(5),
                             .transport = config.transport,
                             .tracer = config.metrics,
                             .ca_file = config.ca_file,
                             .clock = config.clock});
}

// The body goes in with an empty Error beside it. A User-Agent header is added only when asked
// for.
Error Client::Post(const Context& ctx, const char* route, std::string body, bool user_agent) {
  std::vector<httpclient::Option> options = {httpclient::Body({std::move(body), Error()})};
  if (user_agent) options.push_back(httpclient::Header("User-Agent", user_agent_));
  return client_->Call(ctx, httpclient::NewRequest("POST", route, options));
}

Result<TaskClaim> Client::ClaimTask(const Context& ctx) {
  TaskClaim claim;
  Error err = client_->Call(
      ctx, httpclient::NewRequest("POST", "/api/v3/runner/claim",
                                  {httpclient::Body({EncodeClaimRequest(info_), Error()}),
                                   httpclient::Header("User-Agent", user_agent_),
                                   httpclient::SuccessDecoder(JSONInto(&claim, DecodeTaskClaim))}));
  // A 204 must be checked before the general error test; otherwise it would come back wrapped as a
  // failure.
  if (httpclient::IsNoContent(err)) return ErrNoTaskClaimed();
  if (err) return Wrapped(err);
  return claim;
}

Error Client::UnclaimTask(const Context& ctx, std::string_view task_id,
                          const secret::String& task_token) {
  Error err = Post(ctx, "/api/v3/runner/unclaim", EncodeUnclaim(task_id, task_token), true);
  // Only 409 is mapped. Any other error keeps its HTTP status, so callers can read the code, as
  // the 404 test does.
  if (httpclient::HasStatusCode(err, {409})) return ErrTaskRetriesExhausted();
  return err;
}

Result<Release> Client::ResolveAgent(const Context& ctx, const std::string& version,
                                     const std::string& os, const std::string& arch) {
  Release release;
  Requirements req{version, os, arch};
  // Sends no User-Agent and leaves errors unwrapped, unlike the claim and task-config calls.
  Error err = client_->Call(
      ctx, httpclient::NewRequest("GET", "/api/v2/tasks/download",
                                  {httpclient::QueryParams(req.QueryParams()),
                                   httpclient::SuccessDecoder(JSONInto(&release, DecodeRelease))}));
  if (err) return err;
  return release;
}

Result<runner::TaskConfig> Client::TaskConfig(const Context& ctx) {
  runner::TaskConfig config;
  Error err = client_->Call(
      ctx,
      httpclient::NewRequest("GET", "/api/v2/task/config",
                             {httpclient::Header("User-Agent", user_agent_),
                              httpclient::SuccessDecoder(JSONInto(&config, DecodeTaskConfig))}));
  if (err) return Wrapped(err);
  return config;
}

Error Client::TaskCleanup(const Context& ctx) {
  // Sends no body and no User-Agent, and returns the HTTP client's error as it is.
  return client_->Call(ctx, httpclient::NewRequest("POST", "/api/v2/task/event/cleanup"));
}

Error Client::FailTask(const Context& ctx, Time failed_at, std::string_view allocation,
                       std::string_view message) {
  Error err =
      Post(ctx, "/api/v2/task/event/fail", EncodeFailure(allocation, failed_at, message), true);
  // Wrapped is applied only on failure; a success passes an empty Error through unchanged.
  return err ? Wrapped(err) : Error();
}

Error Client::StepStart(const Context& ctx, const runner::StepStart& event) {
  // The step calls send no User-Agent and do not wrap, so a 429 stays visible to IsRateLimited
  // through the HTTP error itself.
  return Post(ctx, "/api/v2/step/start", EncodeStepStart(event), false);
}

Error Client::StepOutput(const Context& ctx, const runner::StepOutput& event) {
  return Post(ctx, "/api/v2/step/output", EncodeStepOutput(event), false);
}

Error Client::StepEnd(const Context& ctx, const runner::StepEnd& event) {
  return Post(ctx, "/api/v2/step/end", EncodeStepEnd(event), false);
}

}  // namespace quillbay::runner
