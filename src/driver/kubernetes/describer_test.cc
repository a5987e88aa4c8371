#include "driver/kubernetes/describer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "common/o11y/o11y.h"
#include "common/o11y/testing.h"
#include "driver/kubernetes/pod_description.h"
#include "kube/fake_api.h"
#include "kube/status.h"

namespace quillbay::driver::kubernetes {
namespace {

using k8s::WatchEvent;
using k8s::WatchEventType;
using nlohmann::json;

using FakeWatch = k8s::testing::HandlerWatch;

class FakeAPI final : public k8s::API {
 public:
  // Each StartWatch takes the next of these: an error, or a new watch. Once they are used up,
  // watches open.
  explicit FakeAPI(std::vector<Error> watch_results = {})
      : results_(watch_results.begin(), watch_results.end()) {}

  // The latest watch (nullptr before any).
  std::shared_ptr<FakeWatch> Latest() {
    std::lock_guard lock(mu_);
    return latest_;
  }
  int Watches() {
    std::lock_guard lock(mu_);
    return watches_;
  }
  void SetPod(Result<json> pod) {
    std::lock_guard lock(mu_);
    pod_ = std::move(pod);
  }

  Result<std::unique_ptr<k8s::Watch>> StartWatch(const Context&, const k8s::Resource&,
                                                 const std::string&,
                                                 const k8s::ListOptions&) override {
    return Unused();  // the describer follows through handlers
  }
  Result<std::unique_ptr<k8s::Watch>> StartWatch(const Context&, const k8s::Resource& res,
                                                 const std::string& ns,
                                                 const k8s::ListOptions& options,
                                                 k8s::WatchHandlers handlers) override {
    EXPECT_EQ(res.plural, "events");
    EXPECT_EQ(ns, "ci");
    EXPECT_EQ(options.field_selector, "involvedObject.name=task-pod");
    std::lock_guard lock(mu_);
    ++watches_;
    if (!results_.empty()) {
      Error err = results_.front();
      results_.pop_front();
      if (err) return err;
    }
    // Handed out as a plain pointer too: the describer owns the watch, the test sends on it.
    auto* watch = new FakeWatch(std::move(handlers));
    latest_ = std::shared_ptr<FakeWatch>(watch, [](FakeWatch*) {});
    return std::unique_ptr<k8s::Watch>(watch);
  }
  Result<nlohmann::json> Get(const Context&, const k8s::Resource& res, const std::string& ns,
                             const std::string& name) override {
    EXPECT_EQ(res.plural, "pods");
    EXPECT_EQ(name, "task-pod");
    std::lock_guard lock(mu_);
    return pod_;
  }
  Result<k8s::ServerVersion> GetServerVersion(const Context&) override { return Unused(); }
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
  std::deque<Error> results_;          // guarded by mu_
  std::shared_ptr<FakeWatch> latest_;  // guarded by mu_; not owning
  int watches_ = 0;                    // guarded by mu_
  Result<json> pod_ = json{{"kind", "Pod"},
                           {"metadata", {{"name", "task-pod"}, {"namespace", "ci"}}},
                           {"status", {{"phase", "Pending"}}}};  // guarded by mu_
};

// What reached the lifecycle step, written from the describer's thread.
class Screen {
 public:
  SinkPtr Sink() {
    return std::make_shared<FuncSink>([this](std::string_view data) {
      std::lock_guard lock(mu_);
      text_ += data;
      return Error();
    });
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;  // guarded by mu_
};

json Event(const std::string& reason) {
  return {{"kind", "Event"},
          {"metadata", {{"uid", "uid-" + reason}}},
          {"type", "Normal"},
          {"reason", reason},
          {"firstTimestamp", "2026-12-15T16:00:00Z"},
          {"lastTimestamp", "2026-12-15T16:00:00Z"},
          {"count", 1},
          {"source", {{"component", "kubelet"}}},
          {"message", reason + " message"}};
}

const Error kForbidden = k8s::ErrorFromResponse(
    403, R"({"kind":"Status","reason":"Forbidden","message":"events is forbidden","code":403})",
    "GET events");

class TaskDescriberTest : public ::testing::Test {
 protected:
  TaskDescriberTest() : ctx_(o11y::WithProvider(Context::Background(), provider_)) {}

  // Starts following; with a watch open, returns once the loop waits for its first window.
  void Start(const Context& ctx) {
    describer_.Describe(ctx, "ci", "task-pod", TaskLifecycleLogger(screen_.Sink(), "HEADER\n"));
  }
  void AwaitLoop() { ASSERT_TRUE(clock_.AwaitTimers(1)); }
  // Hands events to the describer through the open watch.
  void Send(const std::vector<json>& objects) {
    std::shared_ptr<FakeWatch> watch = api_->Latest();
    for (const json& o : objects) watch->Deliver(WatchEvent{WatchEventType::kAdded, o});
  }
  // Ends the window; returns once the loop has started the next one.
  void EndWindow() {
    clock_.Advance(kDescribeInterval);
    AwaitLoop();
  }
  // The text of snapshot n written now; failure: the line written before it.
  std::string Snapshot(int n, const std::string& description, const std::vector<json>& events,
                       const std::string& failure = "") {
    std::time_t secs = std::chrono::system_clock::to_time_t(clock_.Now());
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char at[32];
    strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%SZ", &tm);
    const std::string mark = fmt::format("Snapshot #{} at {}) ===\n\n", n, at);
    return failure +
           "\x1b"
           "cHEADER\n" +
           "\n=== Start of Describe Pod (" + mark + description +
           DescribeEvents(events, clock_.Now()) + "\n=== End of Describe Pod (" + mark;
  }

  std::shared_ptr<o11y::testing::RecordingProvider> provider_ =
      std::make_shared<o11y::testing::RecordingProvider>();
  Context ctx_;
  SimulatedClock clock_{Time(std::chrono::hours(24 * 18614))};  // 2020-12-18T00:00:00Z
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  Screen screen_;
  WorkPool pool_{{}};
  TaskDescriber describer_{api_, [](const Error&) { return false; }, clock_, pool_};
};

TEST_F(TaskDescriberTest, OneSnapshotPerWindowWithNewEvents) {
  Start(ctx_);
  AwaitLoop();
  const json pod = api_->Get(ctx_, k8s::kPods, "ci", "task-pod").value();
  // Three events in one window: one snapshot holding all three. Objects other than events
  // (a bookmark, an error's Status) are not events of the pod.
  Send(
      {Event("Scheduled"), Event("Pulling"), Event("Pulled"), {{"kind", "Status"}, {"code", 410}}});
  EndWindow();
  const std::string first =
      "HEADER\n" +
      Snapshot(1, DescribePod(pod), {Event("Scheduled"), Event("Pulling"), Event("Pulled")});
  EXPECT_EQ(screen_.Text(), first);
  // A window without events writes nothing; the next event's window writes snapshot 2 with
  // every event so far.
  Send({{{"kind", "Status"}, {"code", 500}}});
  EndWindow();
  EXPECT_EQ(screen_.Text(), first);
  Send({Event("Started")});
  EndWindow();
  const std::string second =
      Snapshot(2, DescribePod(pod),
               {Event("Scheduled"), Event("Pulling"), Event("Pulled"), Event("Started")});
  EXPECT_EQ(screen_.Text(), first + second);
  // Nothing pending: Stop adds nothing.
  describer_.Stop();
  EXPECT_EQ(screen_.Text(), first + second);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(TaskDescriberTest, StopWritesThePendingSnapshotBeforeReturning) {
  Start(ctx_);
  AwaitLoop();
  Send({Event("Scheduled")});
  describer_.Stop();
  const json pod = api_->Get(ctx_, k8s::kPods, "ci", "task-pod").value();
  EXPECT_EQ(screen_.Text(), "HEADER\n" + Snapshot(1, DescribePod(pod), {Event("Scheduled")}));
  describer_.Stop();  // again: nothing left to do
}

TEST_F(TaskDescriberTest, UnwatchablePodIsReportedAndStopReturnsAtOnce) {
  api_ = std::make_shared<FakeAPI>(std::vector<Error>{kForbidden});
  TaskDescriber describer(
      api_, [](const Error&) { return false; }, clock_, pool_);
  describer.Describe(ctx_, "ci", "task-pod", TaskLifecycleLogger(screen_.Sink(), "HEADER\n"));
  EXPECT_EQ(screen_.Text(),
            "HEADER\n\nfailed to watch task pod \"task-pod\" events: failed to watch task pod "
            "\"task-pod\" events: events is forbidden");
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // no loop
  describer.Stop();
}

TEST_F(TaskDescriberTest, PodThatCannotBeDescribedStillGetsItsEvents) {
  api_->SetPod(k8s::ErrorFromResponse(
      404, R"({"kind":"Status","reason":"NotFound","message":"pods \"task-pod\" not found"})",
      "GET pods"));
  Start(ctx_);
  AwaitLoop();
  Send({Event("Killing")});
  EndWindow();
  EXPECT_EQ(screen_.Text(),
            "HEADER\n" + Snapshot(1, "", {Event("Killing")},
                                  "\nfailed to describe task pod \"task-pod\": pods "
                                  "\"task-pod\" not found"));
  describer_.Stop();
}

// Watches end, and one cannot be opened again at once: the numbering goes on, the events of
// every watch are kept, and the next window opens the watch that was missing.
TEST_F(TaskDescriberTest, WatchesEndAndAreOpenedAgain) {
  api_ = std::make_shared<FakeAPI>(std::vector<Error>{Error(), kForbidden});
  TaskDescriber describer(
      api_, [](const Error&) { return false; }, clock_, pool_);
  describer.Describe(ctx_, "ci", "task-pod", TaskLifecycleLogger(screen_.Sink(), "HEADER\n"));
  AwaitLoop();
  const json pod = api_->Get(ctx_, k8s::kPods, "ci", "task-pod").value();
  Send({Event("Scheduled")});
  EndWindow();
  std::string want = "HEADER\n" + Snapshot(1, DescribePod(pod), {Event("Scheduled")});
  EXPECT_EQ(screen_.Text(), want);

  api_->Latest()->End();  // the server ended the watch; opening the next one is refused
  for (int i = 0; i < 10000 && api_->Watches() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(api_->Watches(), 2);
  // A window's end opens the third; one that ends while the refused attempt is still being
  // handled just passes.
  for (int i = 0; i < 100 && api_->Watches() < 3; ++i) EndWindow();
  ASSERT_EQ(api_->Watches(), 3);
  Send({Event("Pulled")});
  EndWindow();
  want += Snapshot(2, DescribePod(pod), {Event("Scheduled"), Event("Pulled")});
  EXPECT_EQ(screen_.Text(), want);

  api_->Latest()->End();  // this time the next watch opens at once
  for (int i = 0; i < 10000 && api_->Watches() < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(api_->Watches(), 4);
  // A re-opened watch lists the pod's events again: each stays one row.
  Send({Event("Scheduled"), Event("Pulled"), Event("Started")});
  describer.Stop();
  want += Snapshot(3, DescribePod(pod), {Event("Scheduled"), Event("Pulled"), Event("Started")});
  EXPECT_EQ(screen_.Text(), want);

  std::vector<o11y::testing::RecordedSpan> logged =
      provider_->SpansNamed("describer: failed to recreate Pod watch");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].Text("error").find("events is forbidden"), std::string::npos);
}

TEST_F(TaskDescriberTest, EndedContextEndsTheLoopWithoutSnapshot) {
  auto [ctx, cancel] = WithCancel(ctx_);
  Start(ctx);
  AwaitLoop();
  Send({Event("Scheduled")});
  cancel();
  for (int i = 0; i < 10000 && clock_.PendingTimers() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  describer_.Stop();  // returns although the loop is gone
  EXPECT_EQ(screen_.Text(), "HEADER\n");
}

}  // namespace
}  // namespace quillbay::driver::kubernetes
