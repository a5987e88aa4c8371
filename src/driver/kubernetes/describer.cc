#include "driver/kubernetes/describer.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "common/o11y/o11y.h"
#include "driver/kubernetes/fields.h"
#include "driver/kubernetes/pod_description.h"
#include "kube/retry.h"

namespace quillbay::driver::kubernetes {
namespace {

// "2024-05-02T16:03:42Z".
std::string Rfc3339(Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A name quoted as Go's %q does for printable text.
std::string Quote(const std::string& s) { return nlohmann::json(s).dump(); }

// The fields of an Event that its row of the events table needs; the rest (the
// involved object, managed fields, ...) would only sit in memory until the task ends.
nlohmann::json CompactEvent(nlohmann::json&& event) {
  nlohmann::json kept = nlohmann::json::object();
  for (const char* key : {"type", "reason", "message", "count", "eventTime", "firstTimestamp",
                          "lastTimestamp", "series", "reportingComponent"}) {
    auto it = event.find(key);
    if (it != event.end()) kept[key] = std::move(*it);
  }
  if (std::string component = Text(Member(event, "source"), "component"); !component.empty()) {
    kept["source"] = {{"component", std::move(component)}};
  }
  return kept;
}

}  // namespace

TaskDescriber::TaskDescriber(std::shared_ptr<k8s::API> client,
                             std::function<bool(const Error&)> retriable, Clock& clock,
                             WorkPool& pool)
    : client_(std::move(client)), retriable_(std::move(retriable)), clock_(&clock), pool_(&pool) {}

TaskDescriber::~TaskDescriber() { Stop(); }

Result<std::unique_ptr<k8s::Watch>> TaskDescriber::CreatePodWatch() {
  Result<std::unique_ptr<k8s::Watch>> watch = k8s::RetryOn(
      [&] {
        return client_->StartWatch(
            ctx_, k8s::kEvents, ns_, {.field_selector = "involvedObject.name=" + pod_},
            {.on_event = [this](k8s::WatchEvent&& e) { OnEvent(std::move(e)); },
             .on_end = [this](const Error&) { OnWatchEnd(); }});
      },
      retriable_, k8s::StandardAPIRetry(), *clock_);
  if (!watch.ok()) {
    return Wrap(watch.error(), fmt::format("failed to watch task pod {} events", Quote(pod_)));
  }
  return watch;
}

void TaskDescriber::Describe(const Context& ctx, const std::string& ns, const std::string& pod,
                             TaskLifecycleLogger logger) {
  ctx_ = ctx;
  ns_ = ns;
  pod_ = pod;
  logger_ = std::move(logger);
  update_count_ = 0;
  {
    MutexLock lock(mu_);
    following_ = true;  // the watch's events may come before it is handed over
  }
  Result<std::unique_ptr<k8s::Watch>> watch = CreatePodWatch();
  if (!watch.ok()) {
    {
      MutexLock lock(mu_);
      following_ = false;
    }
    Write(fmt::format("failed to watch task pod {} events: {}", Quote(pod_),
                      watch.error().Message()));
    return;
  }
  {
    MutexLock lock(mu_);
    watch_ = std::move(*watch);
    ArmTimerLocked();
  }
  ctx_end_ = std::make_unique<quillbay::OnContextEnd>(ctx_, [this] { OnContextEnd(); });
}

void TaskDescriber::OnEvent(k8s::WatchEvent&& e) {
  // Only Event objects count: bookmarks and error Statuses are not events of the pod.
  if (e.type == k8s::WatchEventType::kBookmark || e.type == k8s::WatchEventType::kError) return;
  if (Text(e.object, "kind") != "Event") return;
  SeenEvent event{.uid = Text(Member(e.object, "metadata"), "uid"),
                  .fields = CompactEvent(std::move(e.object))
                                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  MutexLock lock(mu_);
  // The same Event again (its count went up, or a re-opened watch lists it anew) replaces the
  // one seen: a snapshot shows each Event once, as kubectl does.
  auto same = event.uid.empty()
                  ? events_.end()
                  : std::find_if(events_.begin(), events_.end(),
                                 [&](const SeenEvent& seen) { return seen.uid == event.uid; });
  if (same != events_.end()) {
    *same = std::move(event);
  } else {
    events_.push_back(std::move(event));
  }
  pending_ = true;
}

void TaskDescriber::OnWatchEnd() {
  MutexLock lock(mu_);
  reopen_ = true;
  // A watch that ends is followed by another at once, unless a job is under way (which looks
  // for a missing watch at the end of the window).
  if (!following_ || busy_ || ctx_.Err()) return;
  busy_ = true;
  pool_->Run([this] { Job(false); });
}

void TaskDescriber::ArmTimerLocked() {
  // Replacing the running timer from its own call is safe: stopping a call from inside itself
  // does not wait.
  timer_ = clock_->AfterFunc(kDescribeInterval, [this] { OnTick(); });
}

void TaskDescriber::OnTick() {
  MutexLock lock(mu_);
  if (!following_) return;
  if (busy_ || !(pending_ || reopen_)) {
    ArmTimerLocked();
    return;
  }
  // The next window starts once this one's snapshot is written.
  busy_ = true;
  pool_->Run([this] { Job(true); });
}

void TaskDescriber::OnContextEnd() {
  // The task is gone: no more windows, and no last snapshot.
  std::unique_ptr<Timer> timer;
  {
    MutexLock lock(mu_);
    following_ = false;
    timer = std::move(timer_);
  }
  timer.reset();  // waits for a tick in progress, which then sees following_ false
}

void TaskDescriber::Job(bool window_end) {
  std::vector<SeenEvent> events;
  bool write = false;
  bool reopen = false;
  {
    MutexLock lock(mu_);
    reopen = reopen_;
    reopen_ = false;
    if (window_end && pending_) {
      write = true;
      pending_ = false;
      events = events_;
    }
  }
  if (reopen && !ctx_.Err()) ReopenWatch();
  if (write && !ctx_.Err()) WriteUpdate(events);
  MutexLock lock(mu_);
  busy_ = false;
  idle_.NotifyAll();
  if (window_end && following_) ArmTimerLocked();
}

void TaskDescriber::ReopenWatch() {
  std::unique_ptr<k8s::Watch> ended;
  {
    MutexLock lock(mu_);
    ended = std::move(watch_);
  }
  if (ended) ended->Stop();
  Result<std::unique_ptr<k8s::Watch>> watch = CreatePodWatch();
  MutexLock lock(mu_);
  if (!watch.ok()) {
    // With no watch, the windows go on and the end of each tries again, so the snapshots
    // resume once the API server lets the runner watch again.
    o11y::LogError(ctx_, "describer: failed to recreate Pod watch", watch.error());
    reopen_ = true;
    return;
  }
  watch_ = std::move(*watch);
}

void TaskDescriber::WriteUpdate(const std::vector<SeenEvent>& seen) {
  std::vector<nlohmann::json> events;
  events.reserve(seen.size());
  for (const SeenEvent& e : seen) events.push_back(nlohmann::json::parse(e.fields));
  const int n = ++update_count_;
  std::string description;
  Result<nlohmann::json> pod = client_->Get(ctx_, k8s::kPods, ns_, pod_);
  if (pod.ok()) {
    description = DescribePod(*pod);
  } else {
    Write(fmt::format("failed to describe task pod {}: {}", Quote(pod_), pod.error().Message()));
  }
  const Time now = clock_->Now();
  const std::string at = Rfc3339(now);
  logger_.Reset();
  logger_.Write(fmt::format("\n=== Start of Describe Pod (Snapshot #{} at {}) ===\n\n", n, at));
  logger_.Write(description);
  // Our column writer works in memory and cannot fail to flush.
  logger_.Write(DescribeEvents(events, now));
  logger_.Write(fmt::format("\n=== End of Describe Pod (Snapshot #{} at {}) ===\n\n", n, at));
}

// The lifecycle logger reports no write failures (the step is best effort), so there is
// nothing to log here.
void TaskDescriber::Write(const std::string& text) { logger_.Write("\n" + text); }

void TaskDescriber::Stop() {
  std::unique_ptr<Timer> timer;
  bool was_following = false;
  {
    MutexLock lock(mu_);
    was_following = following_;
    following_ = false;
    timer = std::move(timer_);
  }
  timer.reset();  // waits for a tick in progress, which then sees following_ false
  std::vector<SeenEvent> events;
  bool write = false;
  std::unique_ptr<k8s::Watch> watch;
  {
    MutexLock lock(mu_);
    while (busy_) idle_.Wait(mu_);
    write = was_following && pending_;
    pending_ = false;
    if (write) events = events_;
    watch = std::move(watch_);
  }
  if (ctx_end_) ctx_end_->Disarm();
  if (write) WriteUpdate(events);
  if (watch) watch->Stop();
}

}  // namespace quillbay::driver::kubernetes
