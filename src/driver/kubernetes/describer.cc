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

}  // namespace

TaskDescriber::TaskDescriber(std::shared_ptr<k8s::API> client,
                             std::function<bool(const Error&)> retriable, Clock& clock)
    : client_(std::move(client)), retriable_(std::move(retriable)), clock_(&clock) {}

TaskDescriber::~TaskDescriber() { Stop(); }

Result<std::unique_ptr<k8s::Watch>> TaskDescriber::CreatePodWatch() {
  Result<std::unique_ptr<k8s::Watch>> watch = k8s::RetryOn(
      [&] {
        return client_->StartWatch(ctx_, k8s::kEvents, ns_,
                                   {.field_selector = "involvedObject.name=" + pod_});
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
  Result<std::unique_ptr<k8s::Watch>> watch = CreatePodWatch();
  if (!watch.ok()) {
    Write(fmt::format("failed to watch task pod {} events: {}", Quote(pod_),
                      watch.error().Message()));
    return;
  }
  watch_ = std::move(*watch);
  stopped_ = std::make_unique<Chan<Reply>>(1);
  update_count_ = 0;
  loop_ = std::thread([this] { Loop(); });
}

void TaskDescriber::Loop() {
  std::vector<nlohmann::json> events;  // every event seen, in arrival order
  bool pending = false;                // an event arrived in this window
  Chan<bool> tick(1);
  std::unique_ptr<Timer> timer =
      clock_->AfterFunc(kDescribeInterval, [&tick] { (void)tick.TrySend(true); });
  while (Step(events, pending, tick, timer)) {
  }
  timer->Stop();
  if (watch_) watch_->Stop();
  // A Stop that comes after the loop ended (its context did) must not wait for an answer.
  stopped_->Close();
  while (std::optional<Reply> reply = stopped_->TryReceive()) (*reply)->Close();
}

bool TaskDescriber::Step(std::vector<nlohmann::json>& events, bool& pending, Chan<bool>& tick,
                         std::unique_ptr<Timer>& timer) {
  Chan<k8s::WatchEvent>& source = watch_ ? watch_->Events() : no_watch_;
  std::optional<Reply> stop;
  bool fired = false;
  // Only Event objects count: bookmarks and error Statuses are not events of the pod.
  auto on_event = [&](k8s::WatchEvent e) {
    if (e.type == k8s::WatchEventType::kBookmark || e.type == k8s::WatchEventType::kError) return;
    if (Text(e.object, "kind") != "Event") return;
    // The same Event again (its count went up, or a re-opened watch lists it anew) replaces
    // the one seen: a snapshot shows each Event once, as kubectl does.
    const std::string uid = Text(Member(e.object, "metadata"), "uid");
    auto same = uid.empty() ? events.end()
                            : std::find_if(events.begin(), events.end(), [&](const auto& seen) {
                                return Text(Member(seen, "metadata"), "uid") == uid;
                              });
    if (same != events.end()) {
      *same = std::move(e.object);
    } else {
      events.push_back(std::move(e.object));
    }
    pending = true;
  };
  Result<size_t> got =
      Select(ctx_, OnReceive(source, on_event), OnReceive(tick, [&](bool) { fired = true; }),
             OnReceive(*stopped_, [&](Reply r) { stop = std::move(r); }));
  if (!got.ok()) {
    if (ctx_.Err()) return false;  // the task is gone: no last snapshot
    // Only the watch's channel is ever closed: open another one.
    watch_->Stop();
    watch_.reset();
    ReopenWatch();
    return true;
  }
  if (stop) {
    if (pending) WriteUpdate(events);
    (void)(*stop)->TrySend(true);
    return false;
  }
  if (fired) {
    if (pending) WriteUpdate(events);
    pending = false;
    if (!watch_) ReopenWatch();
    timer = clock_->AfterFunc(kDescribeInterval, [&tick] { (void)tick.TrySend(true); });
  }
  return true;
}

void TaskDescriber::ReopenWatch() {
  Result<std::unique_ptr<k8s::Watch>> watch = CreatePodWatch();
  if (!watch.ok()) {
    // With no watch to read, the loop goes on with its timer alone and tries again at the end
    // of every window, so the snapshots resume once the API server lets it watch again.
    o11y::LogError(ctx_, "describer: failed to recreate Pod watch", watch.error());
    return;
  }
  watch_ = std::move(*watch);
}

void TaskDescriber::WriteUpdate(const std::vector<nlohmann::json>& events) {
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
  if (stopped_) {
    auto reply = std::make_shared<Chan<bool>>(1);
    if (!stopped_->Send(Context::Background(), reply)) {
      (void)reply->Receive(Context::Background());  // true, or closed when the loop had ended
    }
    loop_.join();
    stopped_.reset();
    return;
  }
  if (watch_) watch_->Stop();
}

}  // namespace quillbay::driver::kubernetes
