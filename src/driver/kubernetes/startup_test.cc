/*
 * Tests WaitForStartup with a SimulatedClock and a FakeAPI whose StartWatch plays back a queue of
 * WatchScripts, each being either an error or a FakeWatch of preset events that may end. A table
 * of pod histories checks the returned pod or error text, the number of watches opened, the field
 * selector, and the "pod-watcher" warnings logged. A second test checks that the limit spans
 * reopened watches and that cancelling the context ends the wait. WaitForStartup runs on a
 * std::async thread while the test thread moves the clock or cancels.
 */
#include "driver/kubernetes/startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "common/o11y/o11y.h"
#include "common/o11y/testing.h"
#include "kube/status.h"

namespace quillbay::driver::kubernetes {
namespace {

using k8s::WatchEvent;
using k8s::WatchEventType;

// A watch fed by the test: its events are queued at once; it ends after them when `ends`.
class FakeWatch final : public k8s::Watch {
 public:
  // The capacity exceeds the event count, so every TrySend below fits without a reader, even when
  // there are no events.
  FakeWatch(std::vector<WatchEvent> events, bool ends) : events_(events.size() + 1) {
    for (WatchEvent& e : events) (void)events_.TrySend(std::move(e));
    // A closed channel is what WaitForStartup treats as a watch that ended, which makes it reopen.
    if (ends) events_.Close();
  }
  Chan<WatchEvent>& Events() override { return events_; }
  // WaitForStartup calls Stop on every exit, and here that closes the channel.
  void Stop() override { events_.Close(); }
  Error Err() override { return Error(); }

 private:
  Chan<WatchEvent> events_;
};

// Each StartWatch takes the next script: an error, or the events of a watch.
struct WatchScript {
  Error error;
  std::vector<WatchEvent> events;
  bool ends = false;
};

class FakeAPI final : public k8s::API {
 public:
  explicit FakeAPI(std::vector<WatchScript> scripts) : scripts_(scripts.begin(), scripts.end()) {}
  std::atomic<int> watches{0};
  std::string selector;

  Result<std::unique_ptr<k8s::Watch>> StartWatch(const Context&, const k8s::Resource& res,
                                                 const std::string& ns,
                                                 const k8s::ListOptions& options) override {
    EXPECT_EQ(res.plural, "pods");
    EXPECT_EQ(ns, "ci");
    std::lock_guard lock(mu_);
    selector = options.field_selector;
    ++watches;
    // Once the scripts run out, each new watch is empty and never ends, so only the clock or the
    // context can end the wait.
    if (scripts_.empty()) return std::unique_ptr<k8s::Watch>(new FakeWatch({}, false));
    WatchScript s = std::move(scripts_.front());
    scripts_.pop_front();
    // A script error becomes StartWatch's failure, and CreateWatch's retry test then decides
    // whether to try again.
    if (s.error) return s.error;
    return std::unique_ptr<k8s::Watch>(new FakeWatch(std::move(s.events), s.ends));
  }
  Result<k8s::ServerVersion> GetServerVersion(const Context&) override { return Unused(); }
  Result<nlohmann::json> Get(const Context&, const k8s::Resource&, const std::string&,
                             const std::string&) override {
    return Unused();
  }
  Result<nlohmann::json> Create(const Context&, const k8s::Resource&, const std::string&,
                                const nlohmann::json&) override {
    return Unused();
  }
  Error Delete(const Context&, const k8s::Resource&, const std::string&, const std::string&,
               const k8s::DeleteOptions&) override {
    return Unused();
  }
  Result<nlohmann::json> List(const Context&, const k8s::Resource&, const std::string&,
                              const k8s::ListOptions&) override {
    return Unused();
  }

 private:
  static Error Unused() { return Error::New("unused"); }
  std::mutex mu_;
  std::deque<WatchScript> scripts_;  // guarded by mu_
};

// A MODIFIED event for a Pod named task-pod, whose status is the phase plus the members of
// status_extra. For example, Pod("Failed", {{"message", "OOMKilled"}}).
WatchEvent Pod(const std::string& phase, nlohmann::json status_extra = nlohmann::json::object()) {
  nlohmann::json status = {{"phase", phase}};
  status.update(status_extra);
  return {WatchEventType::kModified,
          {{"kind", "Pod"}, {"metadata", {{"name", "task-pod"}}}, {"status", status}}};
}

WatchEvent Waiting(const std::string& reason, const std::string& message) {
  // Two containers: the running one has no waiting state and Judge skips it, so the reason comes
  // from the second.
  return Pod("Pending",
             {{"containerStatuses",
               {{{"name", "init-like"}, {"state", {{"running", nlohmann::json::object()}}}},
                {{"name", "primary"},
                 {"state", {{"waiting", {{"reason", reason}, {"message", message}}}}}}}}});
}

const char kTooLong[] =
    "Pod took too long to start: check events in the Task lifecycle step for more information";

struct Case {
  std::string name;
  std::vector<WatchScript> scripts;
  bool reach_limit = false;  // advance the clock to the limit once the events are read
  std::string error;         // empty: the Running pod is returned
  // The number of StartWatch calls the case expects, failed ones included.
  int watches = 1;
};

TEST(WaitForStartupTest, PodHistories) {
  // The table expects this 403 to end the wait at once: "refused watch" opens one watch.
  const Error forbidden = k8s::ErrorFromResponse(
      403, R"({"kind":"Status","reason":"Forbidden","message":"pods is forbidden","code":403})",
      "GET pods");
  // The table expects this 429 to be retried: "too many requests, then a watch" opens two.
  const Error too_many = k8s::ErrorFromResponse(
      429, R"({"kind":"Status","reason":"TooManyRequests","message":"slow down","code":429})",
      "GET pods");
  // In "backing off until the limit", neither reason is unrecoverable, so the limit passes and the
  // error carries the later event's reason and message. In "pending without container statuses",
  // last stays empty, so the error is the limit text alone.
  const std::vector<Case> cases = {
      {"running at once", {{.events = {Pod("Running")}}}},
      {"pending then running",
       {{.events = {Waiting("ContainerCreating", ""), Pod("Pending"), Pod("Running")}}}},
      {"unrecoverable",
       {{.events = {Waiting("ErrImageNeverPull", "image \"x\" is not present")}}},
       false,
       "Pod pending with unrecoverable error: reason: ErrImageNeverPull: message: image \"x\" "
       "is not present"},
      {"backing off until the limit",
       {{.events = {Waiting("ErrImagePull", "first"), Waiting("ImagePullBackOff", "Back-off")}}},
       true,
       std::string(kTooLong) + ": reason: ImagePullBackOff: message: Back-off"},
      {"pending without container statuses", {{.events = {Pod("Pending")}}}, true, kTooLong},
      {"succeeded",
       {{.events = {Pod("Succeeded", {{"reason", "Done"}})}}},
       false,
       "Pod exited prematurely: ensure the primary container entrypoint runs indefinitely: "
       "reason: Done"},
      {"failed",
       {{.events = {Pod("Failed", {{"message", "OOMKilled"}})}}},
       false,
       "Pod failed: containers exited with nonzero status or were terminated by the system: "
       "message: OOMKilled"},
      {"a status object on the way",
       {{.events = {{WatchEventType::kError, {{"kind", "Status"}, {"code", 500}}},
                    Pod("Running")}}}},
      {"the watch ends three times",
       {{.ends = true}, {.ends = true}, {.ends = true}, {.events = {Pod("Running")}}},
       false,
       "",
       4},
      {"refused watch",
       {{.error = forbidden}},
       false,
       "unable to watch Pod start up: pods is forbidden"},
      {"too many requests, then a watch",
       {{.error = too_many}, {.events = {Pod("Running")}}},
       false,
       "",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedClock clock;
    FakeAPI api(c.scripts);
    auto provider = std::make_shared<o11y::testing::RecordingProvider>();
    const Context ctx = o11y::WithProvider(Context::Background(), provider);
    // WaitForStartup runs on its own thread because it blocks until events, the clock or the
    // context end it.
    auto result = std::async(std::launch::async, [&] {
      return WaitForStartup(ctx, api, k8s::IsRetriable, "ci", "task-pod", clock);
    });
    if (c.reach_limit) {
      // AwaitTimers(1) waits until the limit's timer exists, so the advances below count from the
      // first watch.
      ASSERT_TRUE(clock.AwaitTimers(1));
      // One second short of the limit, the wait must still be running, and the final second ends
      // it.
      clock.Advance(kStartupTimeout - std::chrono::seconds(1));
      EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
      clock.Advance(std::chrono::seconds(1));
    } else {
      // Retry waits of the schedule run on the clock.
      while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        // Moving the clock in small steps lets retry waits pass until the result is ready.
        clock.Advance(std::chrono::milliseconds(10));
      }
    }
    Result<nlohmann::json> got = result.get();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ((*got)["status"]["phase"], "Running");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.error);
    }
    // The count includes StartWatch calls that failed.
    EXPECT_EQ(api.watches.load(), c.watches);
    // The selector recorded is the last watch's, and it must name the pod.
    EXPECT_EQ(api.selector, "metadata.name=task-pod");
    // The "pod-watcher" spans are the warnings that WaitForStartup logged during this case.
    auto warnings = provider->SpansNamed("pod-watcher");
    if (c.name == "the watch ends three times") {
      // Three ended watches give three reopening warnings before the fourth watch sees Running.
      ASSERT_EQ(warnings.size(), 3u);
      EXPECT_EQ(warnings[0].Text("warning"),
                "task pod watch channel was prematurely closed - recreating");
    } else if (c.name == "a status object on the way") {
      ASSERT_EQ(warnings.size(), 1u);
      // OnEvent logs the skipped object's kind, which appears in the span under "app.type".
      EXPECT_EQ(warnings[0].Text("app.type"), "Status");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// The limit runs from the first watch: watches that end on the way do not restart it; and a
// task context that ends stops the wait.
TEST(WaitForStartupTest, TheLimitSpansReopenedWatchesAndTheContextEndsTheWait) {
  SimulatedClock clock;
  // Two watches that end, followed by an idle third, so three watches are open before the limit
  // passes.
  FakeAPI api({{.ends = true}, {.ends = true}});
  const Context ctx = Context::Background();
  auto result = std::async(std::launch::async, [&] {
    return WaitForStartup(ctx, api, k8s::IsRetriable, "ci", "task-pod", clock);
  });
  while (api.watches.load() < 3) std::this_thread::yield();
  ASSERT_TRUE(clock.AwaitTimers(1));
  clock.Advance(kStartupTimeout);
  // No events were seen, so the error is the limit text with no reason or message.
  EXPECT_EQ(result.get().error().Message(), kTooLong);

  auto [cctx, cancel] = WithCancel(Context::Background());
  // With no scripts, its watch stays open and silent, so only cancel can end this wait short of
  // the limit.
  FakeAPI idle({});
  auto cancelled = std::async(std::launch::async, [&, c = cctx] {
    return WaitForStartup(c, idle, k8s::IsRetriable, "ci", "task-pod", clock);
  });
  while (idle.watches.load() == 0) std::this_thread::yield();
  // The watch is already open, so cancelling makes Select fail and WaitForStartup report shutdown.
  cancel();
  EXPECT_EQ(cancelled.get().error().Message(), "shutdown signal received");
}

}  // namespace
}  // namespace quillbay::driver::kubernetes
