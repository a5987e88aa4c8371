/*
 * Waits for one task pod to reach phase Running by watching that pod alone. WaitForStartup opens a
 * watch through CreateWatch, starts a single kStartupTimeout timer, and loops on Select over the
 * watch's events and the timer. Each event passes through OnEvent, which skips objects that are
 * not pods, and then Judge, which turns the pod's phase and container waiting reasons into "keep
 * waiting", the pod, or an error. A closed watch is reopened under the same timer, LastWaiting
 * keeps the latest waiting reason for the timeout error, and every exit stops both the watch and
 * the timer.
 */
#include "driver/kubernetes/startup.h"

#include <set>

#include "common/chan.h"
#include "common/o11y/o11y.h"
#include "driver/kubernetes/fields.h"
#include "kube/retry.h"

namespace quillbay::driver::kubernetes {
namespace {

// Waiting reasons that no amount of waiting cures. ErrImagePull and ImagePullBackOff are not
// among them: a registry may come back.
const std::set<std::string, std::less<>> kUnrecoverableWaitingReasons = {
    "ImageInspectError", "ErrImageNeverPull", "RegistryUnavailable", "InvalidImageName"};

// The latest container waiting reason and message, updated by Judge and read only when the limit
// passes.
struct LastWaiting {
  std::string reason;
  std::string message;
};

// What a pod event means for the wait: keep waiting (empty optional, with last updated), or
// the end of the wait (a value: the pod, or the error).
std::optional<Result<nlohmann::json>> Judge(const nlohmann::json& pod, LastWaiting& last) {
  const nlohmann::json& status = Member(pod, "status");
  const std::string phase = Text(status, "phase");
  if (phase == "Pending") {
    // A Pending pod without containerStatuses keeps the wait going and leaves last unchanged.
    const nlohmann::json& statuses = Member(status, "containerStatuses");
    if (!statuses.is_array()) return std::nullopt;
    for (const nlohmann::json& cs : statuses) {
      // Containers that are not waiting are skipped, and the first container with an unrecoverable
      // reason ends the wait.
      const nlohmann::json& waiting = Member(Member(cs, "state"), "waiting");
      if (!waiting.is_object()) continue;
      const std::string reason = Text(waiting, "reason");
      const std::string message = Text(waiting, "message");
      if (kUnrecoverableWaitingReasons.count(reason) > 0) {
        return Result<nlohmann::json>(
            StartupError("Pod pending with unrecoverable error", reason, message));
      }
      // Each waiting container overwrites last, so last ends up holding the last waiting container
      // of the latest Pending event. For example, ErrImagePull followed by ImagePullBackOff leaves
      // ImagePullBackOff.
      last = {reason, message};
    }
    return std::nullopt;
  }
  // Running ends the wait successfully, returning the whole pod object.
  if (phase == "Running") return Result<nlohmann::json>(pod);
  if (phase == "Succeeded") {
    return Result<nlohmann::json>(
        StartupError("Pod exited prematurely: ensure the primary container entrypoint runs "
                     "indefinitely",
                     Text(status, "reason"), Text(status, "message")));
  }
  if (phase == "Failed") {
    return Result<nlohmann::json>(StartupError(
        "Pod failed: containers exited with nonzero status or were terminated by the system",
        Text(status, "reason"), Text(status, "message")));
  }
  // Any other phase, including an empty one, keeps the wait going.
  return std::nullopt;
}

// A watched object that is not a pod (an ERROR event's Status, say) is noted and skipped.
std::optional<Result<nlohmann::json>> OnEvent(const Context& ctx, const k8s::WatchEvent& event,
                                              LastWaiting& last) {
  const std::string kind = Text(event.object, "kind");
  if (event.type == k8s::WatchEventType::kError || kind != "Pod") {
    // type is the object's kind when present and the event type's name otherwise. For example, an
    // ERROR event carrying a Status object logs "Status".
    const std::string type = kind.empty() ? std::string(k8s::WatchEventTypeName(event.type)) : kind;
    o11y::LogError(ctx, "pod-watcher",
                   o11y::NewWarning("unexpected type on task Pod watch channel"),
                   {o11y::Field("type", type)});
    return std::nullopt;
  }
  return Judge(event.object, last);
}

}  // namespace

// Example: ("Pod failed", "", "OOMKilled") gives "Pod failed: message: OOMKilled", and with both
// parts empty the text stands alone.
Error StartupError(std::string_view text, std::string_view reason, std::string_view message) {
  std::string full(text);
  if (!reason.empty()) full += fmt::format(": reason: {}", reason);
  if (!message.empty()) full += fmt::format(": message: {}", message);
  return Error::New(full);
}

Result<std::unique_ptr<k8s::Watch>> CreateWatch(const Context& ctx, k8s::API& api,
                                                const std::function<bool(const Error&)>& retriable,
                                                const std::string& ns, const std::string& pod,
                                                Clock& clock) {
  Result<std::unique_ptr<k8s::Watch>> watch = k8s::RetryOn(
      [&] {
        // The field selector narrows the watch to the single pod with this name.
        return api.StartWatch(ctx, k8s::kPods, ns, {.field_selector = "metadata.name=" + pod});
      },
      retriable, k8s::StandardAPIRetry(), clock);
  // Only the final error, after all retries, is wrapped.
  if (!watch.ok()) return Wrap(watch.error(), "unable to watch Pod start up");
  return watch;
}

Result<nlohmann::json> WaitForStartup(const Context& ctx, k8s::API& api,
                                      const std::function<bool(const Error&)>& retriable,
                                      const std::string& ns, const std::string& pod, Clock& clock) {
  Result<std::unique_ptr<k8s::Watch>> watch = CreateWatch(ctx, api, retriable, ns, pod, clock);
  // A failure here returns before any timer exists.
  if (!watch.ok()) return watch.error();
  // One timer for the whole wait, started once the first watch is open.
  Chan<bool> expired(1);
  // expired has room for one value, so the callback's TrySend can store the firing without a
  // waiting reader. The callback refers to the local expired, and every return below stops the
  // timer.
  std::unique_ptr<Timer> timer =
      clock.AfterFunc(kStartupTimeout, [&expired] { (void)expired.TrySend(true); });
  LastWaiting last;
  for (;;) {
    std::optional<Result<nlohmann::json>> outcome;
    // Select reports which case fired, 0 for a watch event and 1 for the limit. An error means the
    // context ended or the watch channel closed.
    Result<size_t> fired =
        Select(ctx,
               OnReceive((*watch)->Events(),
                         [&](k8s::WatchEvent event) { outcome = OnEvent(ctx, event, last); }),
               OnReceive(expired, [](bool) {}));
    if (!fired.ok()) {
      // The context is checked first, so a cancelled task reports shutdown instead of reopening
      // the watch.
      if (ctx.Err()) {
        (*watch)->Stop();
        timer->Stop();
        return Error::New("shutdown signal received");
      }
      // The watch ended: open another, within the same limit.
      o11y::LogError(
          ctx, "pod-watcher",
          o11y::NewWarning("task pod watch channel was prematurely closed - recreating"));
      (*watch)->Stop();
      // The new watch gets the same retries, and since the timer keeps running, reopening never
      // extends the limit.
      watch = CreateWatch(ctx, api, retriable, ns, pod, clock);
      if (!watch.ok()) {
        timer->Stop();
        return watch.error();
      }
      continue;
    }
    // The error carries the last waiting reason and message, or just the text when none was seen.
    if (*fired == 1) {
      (*watch)->Stop();
      timer->Stop();
      return StartupError(
          "Pod took too long to start: check events in the Task lifecycle step for more "
          "information",
          last.reason, last.message);
    }
    // An empty outcome, from a skipped object or a pod still starting, loops back for the next
    // event.
    if (outcome) {
      (*watch)->Stop();
      timer->Stop();
      return std::move(*outcome);
    }
  }
}

}  // namespace quillbay::driver::kubernetes
