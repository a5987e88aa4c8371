/*
 * Implements the fake runner API as a transport. Each RoundTrip builds a Call from the request and
 * runs the OnCall hook outside the lock. It then takes a queued one-shot answer if there is one,
 * else the standing answer, else the built-in default, and records the call. Finally it wakes the
 * Await methods through the shared condition variable. The query helpers all work on the snapshot
 * that Calls() copies under the mutex, so they stay consistent while calls keep arriving.
 */
#include "runner/testing/fake_api.h"

#include "common/base64.h"

namespace quillbay::runner::testing {

// Returns the first header whose name matches exactly; the match is case-sensitive.
std::string Call::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

nlohmann::json Call::Json() const {
  if (!body || body->empty()) return nullptr;
  // Parsed with exceptions off, so a malformed body gives a discarded value rather than throwing;
  // that value is no object, so Decoded reports "<absent>".
  return nlohmann::json::parse(*body, nullptr, false);
}

std::string Call::Decoded(const std::string& member) const {
  nlohmann::json j = Json();
  if (!j.is_object() || !j.contains(member) || !j[member].is_string()) return "<absent>";
  Result<std::string> text = Base64Decode(j[member].get<std::string>());
  return text.ok() ? *text : "<not base64>";
}

void FakeRunnerAPI::Answer(const std::string& route, int status, std::string body) {
  MutexLock lock(mu_);
  standing_[route] = {status, std::move(body)};
}

void FakeRunnerAPI::AnswerOnce(const std::string& route, int status, std::string body) {
  MutexLock lock(mu_);
  queued_[route].push_back({status, std::move(body)});
}

void FakeRunnerAPI::OnCall(std::function<void(const Call&)> fn) {
  MutexLock lock(mu_);
  on_call_ = std::move(fn);
}

Result<httpclient::TransportResponse> FakeRunnerAPI::RoundTrip(
    const Context& ctx, const httpclient::TransportRequest& req, httpclient::ConnectionTrace*) {
  // A context that has already ended fails the call before it is recorded, so it never shows in
  // Calls().
  if (Error err = ctx.Err()) return err;
  Call call;
  call.method = req.method;
  call.url = req.url;
  const size_t api = req.url.find("/api/");
  call.route = api == std::string::npos ? req.url : req.url.substr(api);
  if (size_t q = call.route.find('?'); q != std::string::npos) {
    call.query = call.route.substr(q + 1);
    call.route.resize(q);
  }
  call.headers = req.headers;
  call.body = req.body;
  call.at = clock_ ? clock_->Now() : Clock::Real().Now();

  std::function<void(const Call&)> on_call;
  {
    MutexLock lock(mu_);
    on_call = on_call_;
  }
  // The hook is copied under the lock and run without it, so it may call Answer or Calls without
  // deadlocking; it sees status 0.
  if (on_call) on_call(call);

  testing::Answer answer{200, "{}"};
  if (call.route == kClaim) {
    answer.body =
        R"({"agent_version":"1.0.0","task_token":"tt","resource_class":"rc","allocation":"al"})";
  } else if (call.route == kTaskConfig) {
    answer.body = R"({"task_id":"job-1","job":{"config":{}}})";
  }
  MutexLock lock(mu_);
  // A queue that has been emptied falls through to the standing answer.
  if (auto q = queued_.find(call.route); q != queued_.end() && !q->second.empty()) {
    answer = std::move(q->second.front());
    q->second.pop_front();
  } else if (auto s = standing_.find(call.route); s != standing_.end()) {
    answer = s->second;
  }
  call.status = answer.status;
  calls_.push_back(call);
  arrived_.NotifyAll();
  return httpclient::TransportResponse{answer.status, {}, answer.body};
}

std::vector<Call> FakeRunnerAPI::Calls() const {
  MutexLock lock(mu_);
  return calls_;
}

std::vector<std::string> FakeRunnerAPI::Routes() const {
  std::vector<std::string> out;
  for (const Call& c : Calls()) out.push_back(c.route);
  return out;
}

std::vector<std::string> FakeRunnerAPI::RoutesCollapsed() const {
  std::vector<std::string> out;
  for (const Call& c : Calls()) {
    // Only adjacent step outputs merge: output, output, end, output gives output, end, output.
    if (c.route == kStepOutput && !out.empty() && out.back() == kStepOutput) continue;
    out.push_back(c.route);
  }
  return out;
}

std::vector<Call> FakeRunnerAPI::CallsOf(const std::string& route) const {
  std::vector<Call> out;
  for (const Call& c : Calls()) {
    if (c.route == route) out.push_back(c);
  }
  return out;
}

std::string FakeRunnerAPI::StepOutputText() const {
  std::string out;
  for (const Call& c : CallsOf(kStepOutput)) out += c.Decoded("out");
  return out;
}

std::string FakeRunnerAPI::FailMessage() const {
  std::vector<Call> fails = CallsOf(kFail);
  return fails.empty() ? "<absent>" : fails.back().Decoded("message");
}

bool FakeRunnerAPI::AwaitCalls(size_t n) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  MutexLock lock(mu_);
  while (calls_.size() < n) {
    // Counts once more on timeout, since a call may have been recorded just before the deadline.
    if (!arrived_.WaitUntil(mu_, deadline)) return calls_.size() >= n;
  }
  return true;
}

bool FakeRunnerAPI::CalledLocked(const std::string& route) const {
  for (const Call& c : calls_) {
    if (c.route == route) return true;
  }
  return false;
}

bool FakeRunnerAPI::AwaitRoute(const std::string& route) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  MutexLock lock(mu_);
  while (!CalledLocked(route)) {
    if (!arrived_.WaitUntil(mu_, deadline)) return CalledLocked(route);
  }
  return true;
}

}  // namespace quillbay::runner::testing
