/*
 * Tests the Kubernetes pod task end to end against a fake cluster and a fake exec. Start creates
 * the secret and pod and installs the task-agent, Run execs the agent while liveness watches
 * report probe failures, and Cleanup deletes what was created. Cluster stands in for the API
 * server: it records creations and deletions and hands each liveness watch to the test, which
 * delivers or ends its events. Execs records every exec with the standard input it read, and holds
 * the agent's exec until the test sends its outcome on agent_result. Fixture wires both into a
 * TaskRecord with a simulated clock, and RunAsync puts Run on a thread so the test can play events
 * while the agent's exec waits.
 */
#include "driver/kubernetes/task.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <thread>

#include "common/mutex.h"
#include "common/o11y/o11y.h"
#include "common/o11y/testing.h"
#include "kube/exec.h"
#include "kube/fake_api.h"
#include "kube/status.h"

namespace quillbay::driver::kubernetes {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kToken[] = "task-token-s3cr3t";
// The name the pod and secret of Record's task are expected to have; the liveness selector and
// every recorded deletion are checked against it.
constexpr char kPod[] = "qbyta-job-2-alloc";
// The line Run builds from the record's default directories, RunAsync's runner URL and 90s
// (formatted as 1m30s), and Record's allocation "Alloc".
constexpr char kAgentCmd[] =
    "PATH=$HOME/.local/bin:$PATH $HOME/.local/bin/quillbay-agent _internal agent-runner "
    "--verbose --runnerAPIBaseURL=https://runner.test --allocation=Alloc --disableSpinUpStep "
    "--disableIsolatedSSHDir --maxRunTime=1m30s --pidfile=$HOME/.local/run/quillbay-agent.pid";

// The cluster side: records what was created and deleted, answers the start-up watch with the
// pod running, and hands the liveness watches to the test.
class Cluster final : public k8s::testing::FakeAPI {
 public:
  // Fails only the pod's creation, so the secret created before it still exists and Cleanup must
  // delete the secret alone.
  Error create_pod_error;
  std::string node_arch = "amd64";
  // Taken front first, one per Delete call, across pod and secret alike; once empty, every
  // deletion succeeds.
  std::deque<Error> delete_errors;  // the answers of the first deletions
  // Returned only once a first liveness watch exists, so Run's own watch opens and only a
  // re-opening fails.
  Error reopen_error;               // the answer to re-opening a liveness watch

  Result<json> Create(const Context&, const k8s::Resource& res, const std::string& ns,
                      const json& obj) override {
    MutexLock lock(mu_);
    if (res.plural == "pods" && create_pod_error) return create_pod_error;
    json created = obj;
    // Stamping the namespace as a server would lets Cleanup read it back from the stored
    // reference, so deletions show "ci".
    created["metadata"]["namespace"] = ns;
    created_[res.plural] = created;
    return created;
  }
  Error Delete(const Context&, const k8s::Resource& res, const std::string& ns,
               const std::string& name, const k8s::DeleteOptions& options) override {
    MutexLock lock(mu_);
    // Every attempt is recorded, retries included, so the cleanup test's deletion counts measure
    // the retries; the propagation policy is kept to check Foreground.
    deleted_.push_back(res.plural + " " + ns + "/" + name + " " + options.propagation_policy);
    if (delete_errors.empty()) return Error();
    Error err = delete_errors.front();
    delete_errors.pop_front();
    return err;
  }
  Result<json> Get(const Context&, const k8s::Resource& res, const std::string&,
                   const std::string& name) override {
    // Any pod answers node-1, so SelectAgent's autodetection goes on to the node, whose node_arch
    // picks the agent from Fixture's table.
    if (res.plural == "pods") return json{{"spec", {{"nodeName", "node-1"}}}};
    if (res.plural == "nodes" && name == "node-1") {
      return json{
          {"metadata",
           {{"labels", {{"kubernetes.io/arch", node_arch}, {"kubernetes.io/os", "linux"}}}}}};
    }
    return Error::New("not found");
  }
  Result<std::unique_ptr<k8s::Watch>> StartWatch(const Context&, const k8s::Resource& res,
                                                 const std::string&,
                                                 const k8s::ListOptions& options) override {
    MutexLock lock(mu_);
    // Other watches of this overload get a FakeWatch with no events.
    if (res.plural == "pods") {
      json pod = {{"kind", "Pod"},
                  {"metadata", {{"name", kPod}, {"namespace", "ci"}}},
                  {"status", {{"phase", "Running"}}}};
      return std::unique_ptr<k8s::Watch>(
          new k8s::testing::FakeWatch({{k8s::WatchEventType::kModified, pod}}));
    }
    return std::unique_ptr<k8s::Watch>(new k8s::testing::FakeWatch());
  }
  // The describer's watch, and the liveness watches, whose events the test delivers.
  Result<std::unique_ptr<k8s::Watch>> StartWatch(const Context& ctx, const k8s::Resource& res,
                                                 const std::string& ns,
                                                 const k8s::ListOptions& options,
                                                 k8s::WatchHandlers handlers) override {
    // Liveness watches are told apart by their selector's prefix; the rest, such as the
    // describer's, go to the base class.
    if (!options.field_selector.starts_with("reason=Unhealthy")) {
      return k8s::API::StartWatch(ctx, res, ns, options, std::move(handlers));
    }
    MutexLock lock(mu_);
    liveness_selector_ = options.field_selector;
    // Index 0 is Run's first watch and index 1 the one a pool job opens after it ends.
    if (!liveness_.empty() && reopen_error) return reopen_error;
    auto watch = std::make_unique<k8s::testing::HandlerWatch>(std::move(handlers));
    liveness_.push_back(watch.get());
    return std::unique_ptr<k8s::Watch>(std::move(watch));
  }

  json Created(const std::string& plural) {
    MutexLock lock(mu_);
    return created_.contains(plural) ? created_[plural] : json();
  }
  std::vector<std::string> Deleted() {
    MutexLock lock(mu_);
    return deleted_;
  }
  std::string LivenessSelector() {
    MutexLock lock(mu_);
    return liveness_selector_;
  }
  // Delivers an event on the n-th liveness watch once it exists (Run must still follow it).
  void Liveness(size_t n, json object) { Watch(n)->Deliver({k8s::WatchEventType::kAdded, object}); }
  void EndLiveness(size_t n) { Watch(n)->End(); }

 private:
  Mutex mu_;
  std::map<std::string, json> created_ GUARDED_BY(mu_);
  std::vector<std::string> deleted_ GUARDED_BY(mu_);
  std::string liveness_selector_ GUARDED_BY(mu_);
  std::vector<k8s::testing::HandlerWatch*> liveness_ GUARDED_BY(mu_);

  // Spins with yield because a re-opening runs on a pool job some time after EndLiveness, so watch
  // n may not exist yet.
  k8s::testing::HandlerWatch* Watch(size_t n) {
    for (;;) {
      {
        MutexLock lock(mu_);
        if (liveness_.size() > n) return liveness_[n];
      }
      std::this_thread::yield();
    }
  }
};

// A value for channels: Result<Error> cannot exist.
struct Outcome {
  Error err;
};

// Without a uid the event carries no metadata, so Liveness::OnEvent skips its seen check and every
// delivery counts; with uid and resourceVersion, a second delivery of the same pair is dropped.
json Unhealthy(const std::string& message, const std::string& uid = "",
               const std::string& resource_version = "") {
  json event = {{"kind", "Event"}, {"reason", "Unhealthy"}, {"message", message}};
  if (!uid.empty()) event["metadata"] = {{"uid", uid}, {"resourceVersion", resource_version}};
  return event;
}

// The container side: every exec call is recorded with the standard input it read. Shell
// command lines succeed (the sentinel status); the task-agent's result comes from the test.
class Execs {
 public:
  // Run's agent exec waits on this, under the exec's own context, until the test sends the
  // outcome.
  Chan<Outcome> agent_result{0};
  std::string fail_containing;  // a command containing this fails with exit code 1

  ExecFunc Func() {
    return [this](const Context& ctx, const k8s::ExecRequest& req) -> Error {
      std::string in;
      if (req.stdin_source != nullptr) {
        // Reads standard input to its end in 64-byte pieces; TokenStdin clears the token once read
        // through, so only the exec after Put, the agent's, finds it.
        char buf[64];
        for (;;) {
          Result<size_t> n = req.stdin_source->Read(ctx, buf);
          if (!n.ok() || *n == 0) break;
          in.append(buf, *n);
        }
      }
      std::string words;
      // The words are joined with spaces so tests can search the shell line as written.
      for (const std::string& w : req.command) words += (words.empty() ? "" : " ") + w;
      {
        MutexLock lock(mu_);
        calls_.push_back({words, in});
      }
      if (!fail_containing.empty() && words.find(fail_containing) != std::string::npos) {
        return Error::Make<k8s::ExitCodeError>(1);
      }
      if (words.find("quillbay-agent _internal") != std::string::npos) {
        // When Run cancels the agent's context, as a failed re-opening does, the receive fails and
        // that error becomes the exec's result.
        Result<Outcome> r = agent_result.Receive(ctx);
        return r.ok() ? r->err : r.error();
      }
      // Only the copy's "cat > " and "/bin/su" succeed outright; every other line returns exit
      // code 200, the same status the tests send as an agent outcome that Run must report as
      // success.
      if (words.find("cat > ") != std::string::npos || words == "/bin/su") return Error();
      return Error::Make<k8s::ExitCodeError>(200);
    };
  }
  // (command words, standard input) of every call so far.
  std::vector<std::pair<std::string, std::string>> Calls() {
    MutexLock lock(mu_);
    return calls_;
  }

 private:
  Mutex mu_;
  std::vector<std::pair<std::string, std::string>> calls_ GUARDED_BY(mu_);
};

job::ContainerConfig Container(std::string image) {
  job::ContainerConfig c;
  c.image = std::move(image);
  return c;
}

// A real local task-agent file: the copy reads it.
std::string AgentFile() {
  // A file on disk, so that CopyTo has something to read; the first test checks that the copy's
  // standard input equals these contents.
  std::string path = ::testing::TempDir() + "pod-task-test-agent";
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("#!/bin/sh\n", f);
  std::fclose(f);
  return path;
}

struct Fixture {
  std::shared_ptr<Cluster> cluster = std::make_shared<Cluster>();
  Execs execs;
  SimulatedClock clock;
  // Only linux/amd64 has an agent, so a node autodetected as arm64 makes Start fail.
  TaskAgents agents{TaskAgents::Table{{"linux", {{"amd64", AgentFile()}}}}};
  std::shared_ptr<o11y::testing::RecordingProvider> provider =
      std::make_shared<o11y::testing::RecordingProvider>();
  // The recording provider lets AwaitLoss see the "run: error" span Run logs on a cut connection;
  // only tests that pass f.ctx to RunAsync can wait on it.
  Context ctx = o11y::WithProvider(Context::Background(), provider);

  // Returns once Run has noted that the agent's connection was cut.
  void AwaitLoss() { ASSERT_TRUE(provider->AwaitSpans("run: error", 1)); }

  TaskRecord Record() {
    TaskRecord t;
    t.client = cluster;
    t.clock = &clock;
    t.exec_func = execs.Func();
    t.namespace_name = "ci";
    // A minimal template with one container; Start drops it once the pod is created.
    t.pod_config = {{"spec", {{"containers", {{{"name", "x"}}}}}}};
    t.tc.job_id = "JOB";
    t.tc.index = 2;
    t.tc.claim.allocation = "Alloc";
    t.tc.claim.task_token = secret::String(kToken);
    t.tc.external_api =
        std::make_shared<runner::Client>(runner::Config{.base_url = "https://api.test"});
    // A single container: Start adds no logging container, which it does only for more than one.
    t.tc.job.containers = {Container("app:1")};
    return t;
  }
};

// Runs Run on a thread; the result arrives on the returned future-like channel.
std::shared_ptr<Chan<Outcome>> RunAsync(Task& task, std::thread& thread,
                                        const Context& ctx = Context::Background()) {
  // One slot, so the thread's TrySend has room for its single result even before anyone receives.
  auto done = std::make_shared<Chan<Outcome>>(1);
  thread = std::thread(
      [&task, done, ctx] { (void)done->TrySend({task.Run(ctx, "https://runner.test", 90s)}); });
  return done;
}

TEST(PodTaskTest, OneContainerStartsRunsAndCleansUp) {
  Fixture f;
  std::unique_ptr<Task> task = NewTask(f.Record());
  ASSERT_FALSE(task->Start(Context::Background(), TaskLifecycleLogger(), f.agents));

  json secret = f.cluster->Created("secrets");
  EXPECT_EQ(secret["type"], "Opaque");
  json pod = f.cluster->Created("pods");
  EXPECT_EQ(pod["spec"]["restartPolicy"], "Never");
  ASSERT_EQ(pod["spec"]["containers"].size(), 1u);  // no logging container for one
  EXPECT_EQ(pod["spec"]["containers"][0]["name"], "primary");

  std::thread runner;
  auto done = RunAsync(*task, runner);
  // The outcome sent is the status the fake gives successful command lines, and Run is expected to
  // return no error for it.
  ASSERT_FALSE(f.execs.agent_result.Send(Context::Background(),
                                         Outcome{Error::Make<k8s::ExitCodeError>(200)}));
  Result<Outcome> ran = done->Receive(Context::Background());
  runner.join();
  ASSERT_TRUE(ran.ok());
  EXPECT_FALSE(ran->err) << ran->err.Message();
  EXPECT_EQ(f.cluster->LivenessSelector(),
            std::string("reason=Unhealthy,involvedObject.name=") + kPod);

  // The copy, its check and the installation, then the task-agent with the token on its
  // standard input only.
  std::vector<std::string> lines;
  std::string agent_stdin;
  // Only the agent's exec may read the token; the copy reads the file's contents, and every other
  // exec reads nothing and has no token among its words.
  for (const auto& [words, in] : f.execs.Calls()) {
    if (words.find("quillbay-agent _internal") != std::string::npos) {
      EXPECT_NE(words.find(kAgentCmd), std::string::npos) << words;
      agent_stdin = in;
    } else if (words.find("cat > ") != std::string::npos) {
      EXPECT_EQ(in, "#!/bin/sh\n");  // the file copied
    } else {
      EXPECT_EQ(in, "") << words;
      EXPECT_EQ(words.find(kToken), std::string::npos) << words;
    }
    lines.push_back(words);
  }
  EXPECT_EQ(agent_stdin, kToken);
  auto has = [&](const std::string& text) {
    for (const std::string& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("cat > $HOME/.local/bin/quillbay-agent"));
  // The copy's checksum check is one of Start's exec calls.
  EXPECT_TRUE(has("sha256sum -c -"));
  EXPECT_TRUE(has("chmod +x $HOME/.local/bin/quillbay-agent"));
  EXPECT_TRUE(has("ln -s $HOME/.local/bin/quillbay-agent $HOME/.local/bin/quillbay"));

  EXPECT_FALSE(task->Cleanup(Context::Background()));
  // The pod is deleted before the secret, both with Foreground propagation, in the namespace
  // stored in the reference Start kept.
  EXPECT_EQ(f.cluster->Deleted(),
            (std::vector<std::string>{std::string("pods ci/") + kPod + " Foreground",
                                      std::string("secrets ci/") + kPod + " Foreground"}));
}

TEST(PodTaskTest, StartFailures) {
  struct Case {
    std::string name;
    std::function<void(Fixture&, TaskRecord&)> setup;
    std::string error;
    bool retryable;
    std::vector<std::string> deleted_by_cleanup;
  };
  const std::string pod = std::string("pods ci/") + kPod + " Foreground";
  const std::string secret = std::string("secrets ci/") + kPod + " Foreground";
  // Each case stops Start at a later step; deleted_by_cleanup is what Cleanup finds recorded:
  // nothing before the secret, the secret alone when the pod failed, both after, and only the
  // secret with pod deletion disabled.
  std::vector<Case> cases = {
      {"job without containers",
       [](Fixture&, TaskRecord& t) { t.tc.job.containers.clear(); },
       "cannot run a machine job in kubernetes mode. Please use machine mode instead",
       false,
       {}},
      {"pod creation fails",
       [](Fixture& f, TaskRecord&) { f.cluster->create_pod_error = Error::New("forbidden"); },
       "error creating task pod: forbidden",
       true,
       {secret}},
      {"node platform without a task-agent",
       [](Fixture& f, TaskRecord& t) {
         // The node reports arm64, for which Fixture's table has no agent.
         t.autodetect_platform = true;
         f.cluster->node_arch = "arm64";
       },
       "failed to retrieve task agent for container \"primary\": linux arm64 is not supported "
       "for task-agent",
       false,
       {pod, secret}},
      {"copy fails",
       [](Fixture& f, TaskRecord&) { f.execs.fail_containing = "cat > "; },
       "failed to copy quillbay-agent into container \"primary\", Error: ",
       true,
       {pod, secret}},
      {"chmod fails",
       [](Fixture& f, TaskRecord&) { f.execs.fail_containing = "chmod"; },
       "failed to set exec permission for quillbay-agent in container \"primary\", Error: "
       "error executing command",
       false,
       {pod, secret}},
      {"pod deletion disabled",
       [](Fixture& f, TaskRecord& t) {
         // The symlink step fails after pod and secret exist, so Cleanup deletes only the secret
         // while the pod is left.
         t.disable_pod_deletion = true;
         f.execs.fail_containing = "ln -s";
       },
       "failed to create symlink \"$HOME/.local/bin/quillbay\" from target "
       "\"$HOME/.local/bin/quillbay-agent\" in container \"primary\": error executing command",
       false,
       {secret}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    TaskRecord record = f.Record();
    c.setup(f, record);
    std::unique_ptr<Task> task = NewTask(std::move(record));
    Error err = task->Start(Context::Background(), TaskLifecycleLogger(), f.agents);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    // Secret and pod creation and the copy are wrapped as retryable; agent selection, chmod and
    // the symlink are not.
    EXPECT_EQ(IsRetryable(err), c.retryable);
    EXPECT_FALSE(task->Cleanup(Context::Background()));
    EXPECT_EQ(f.cluster->Deleted(), c.deleted_by_cleanup);
  }
}

// An API error built from a Status body, so AsStatusError finds the reason and code that
// DeletionRetriable and DeleteObject check.
Error StatusAnswer(int code, const char* reason) {
  return k8s::ErrorFromResponse(
      code,
      fmt::format(R"({{"kind":"Status","status":"Failure","reason":"{}","code":{}}})", reason,
                  code),
      "DELETE /api/v1/namespaces/ci/x");
}

// Deletion is idempotent: server errors are retried (one 500 left the secret, with the task
// token, until the garbage collector's threshold), and an object already gone counts as deleted.
TEST(PodTaskTest, CleanupRetriesServerErrorsAndTakesAGoneObjectAsDeleted) {
  struct Case {
    const char* name;
    std::vector<Error> answers;  // of the first deletions (the pod's first)
    size_t deletions;
    std::string error;  // empty: none
  };
  // Traced, pod first: 500 and 503 are retried and the third try succeeds, plus one for the
  // secret, 4; a 404 NotFound counts as deleted, 2; 500 then 404, 3; a 403 is not retried, so the
  // pod's error is returned while the secret is still deleted, 2.
  const Case cases[] = {
      {"500s",
       {StatusAnswer(500, "InternalError"), StatusAnswer(503, "ServiceUnavailable")},
       4,
       ""},
      {"already gone", {StatusAnswer(404, "NotFound")}, 2, ""},
      {"500 then gone", {StatusAnswer(500, "InternalError"), StatusAnswer(404, "NotFound")}, 3, ""},
      {"forbidden",
       {StatusAnswer(403, "Forbidden")},
       2,
       "failed to delete pod: \"" + std::string(kPod) + "\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::unique_ptr<Task> task = NewTask(f.Record());
    ASSERT_FALSE(task->Start(Context::Background(), TaskLifecycleLogger(), f.agents));
    f.cluster->delete_errors.assign(c.answers.begin(), c.answers.end());
    std::atomic<bool> done = false;
    Error err;
    std::thread cleanup([&] {
      err = task->Cleanup(Context::Background());
      done = true;
    });
    // Advancing the simulated clock in 1s steps lets each retry's wait end; the loop stops once
    // Cleanup has returned.
    while (!done) {  // every retry's wait passes
      f.clock.Advance(1s);
      std::this_thread::yield();
    }
    cleanup.join();
    EXPECT_EQ(f.cluster->Deleted().size(), c.deletions);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
    }
  }
}

TEST(PodTaskTest, SharedVolumeRunsTheAgentWhereTheRunnerKeepsIt) {
  Fixture f;
  TaskRecord record = f.Record();
  // With a shared volume, Start takes the agent's directory from its path in the table and skips
  // the copy, chmod and symlink.
  record.shared_task_agent_volume = "agents";
  std::unique_ptr<Task> task = NewTask(std::move(record));
  TaskAgents agents{
      TaskAgents::Table{{"linux", {{"amd64", "/task-agent/linux_amd64_1/quillbay-agent"}}}}};
  ASSERT_FALSE(task->Start(Context::Background(), TaskLifecycleLogger(), agents));
  json mounts = f.cluster->Created("pods")["spec"]["containers"][0]["volumeMounts"];
  EXPECT_EQ(mounts.back(),
            (json{{"name", "agents"}, {"mountPath", "/task-agent"}, {"readOnly", true}}));
  for (const auto& [words, in] : f.execs.Calls()) {
    EXPECT_EQ(words.find("cat > "), std::string::npos);
    EXPECT_EQ(words.find("chmod"), std::string::npos);
  }
  std::thread runner;
  auto done = RunAsync(*task, runner);
  ASSERT_FALSE(f.execs.agent_result.Send(Context::Background(),
                                         Outcome{Error::Make<k8s::ExitCodeError>(200)}));
  // Joining is enough here, as the result on done is not checked; the agent's command line is.
  runner.join();
  bool found = false;
  for (const auto& [words, in] : f.execs.Calls()) {
    found = found || words.find(
                         "PATH=/task-agent/linux_amd64_1:$PATH "
                         "/task-agent/linux_amd64_1/quillbay-agent _internal") != std::string::npos;
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(task->Cleanup(Context::Background()));
}

// Each case plays events on the liveness watches while the agent's exec waits, then checks the
// error Run returns.
TEST(PodTaskTest, RunOutcomesWithLivenessEvents) {
  const std::string stopped = "task agent stopped running in container \"primary\": ";
  struct Case {
    std::string name;
    std::function<void(Fixture&)> play;
    std::string error;  // empty: success
  };
  std::vector<Case> cases = {
      {"agent fails after an Unhealthy event",
       [](Fixture& f) {
         // Both events lack a uid, so both count; the last one's message is joined in front of the
         // exec's failure.
         f.cluster->Liveness(0, Unhealthy("Liveness probe failed: no pid"));
         f.cluster->Liveness(0, Unhealthy("Liveness probe failed: gone"));
         ASSERT_FALSE(f.execs.agent_result.Send(Context::Background(),
                                                Outcome{Error::Make<k8s::ExitCodeError>(1)}));
       },
       stopped + "Liveness probe failed: gone\nrunning task agent in container \"primary\" "
                 "failed: error executing command"},
      {"agent ends well after an Unhealthy event",
       [](Fixture& f) {
         // A probe failure is kept but adds nothing when the exec ends well, so Run succeeds.
         f.cluster->Liveness(0, Unhealthy("Liveness probe failed"));
         ASSERT_FALSE(f.execs.agent_result.Send(Context::Background(),
                                                Outcome{Error::Make<k8s::ExitCodeError>(200)}));
       },
       ""},
      {"lost connection, then an Unhealthy event on a re-opened watch",
       [](Fixture& f) {
         // A cut connection marks the agent lost and Run waits; a Pod object is ignored, ending
         // watch 0 makes a pool job open watch 1, and a probe failure there ends the wait with
         // success.
         ASSERT_FALSE(f.execs.agent_result.Send(
             Context::Background(), Outcome{k8s::ErrConnectionUnexpectedlyTerminated()}));
         f.AwaitLoss();
         f.cluster->Liveness(0, {{"kind", "Pod"}});  // not an event: ignored
         f.cluster->EndLiveness(0);
         f.cluster->Liveness(1, Unhealthy("Liveness probe failed"));
       },
       ""},
      {"a probe failure from before the lost connection, listed again, is not the agent's end",
       [](Fixture& f) {
         // Seen as e1/5 while connected, the same pair listed again on watch 1 is dropped; only
         // e1/6, the repeated failure with a bumped version, ends the agent.
         f.cluster->Liveness(0, Unhealthy("Liveness probe failed: timeout", "e1", "5"));
         ASSERT_FALSE(f.execs.agent_result.Send(
             Context::Background(), Outcome{k8s::ErrConnectionUnexpectedlyTerminated()}));
         f.AwaitLoss();
         f.cluster->EndLiveness(0);
         f.cluster->Liveness(1, Unhealthy("Liveness probe failed: timeout", "e1", "5"));
         f.cluster->Liveness(1, {{"kind", "Pod"}});  // not an event: ignored
         f.cluster->Liveness(1, Unhealthy("Liveness probe failed: gone", "e1", "6"));
       },
       ""},
      {"a watch that cannot be opened again ends the agent's exec",
       [](Fixture& f) {
         // The re-opening fails, so failed is set and the agent's context is cancelled; the
         // waiting exec fails and Run returns the watch error.
         f.cluster->reopen_error = StatusAnswer(403, "Forbidden");
         f.cluster->EndLiveness(0);
       },
       "failed to watch events for Pod \"" + std::string(kPod) + "\": "},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::unique_ptr<Task> task = NewTask(f.Record());
    ASSERT_FALSE(task->Start(Context::Background(), TaskLifecycleLogger(), f.agents));
    std::thread runner;
    // f.ctx is passed so that Run's lost-connection span reaches the provider AwaitLoss watches.
    auto done = RunAsync(*task, runner, f.ctx);
    c.play(f);
    Result<Outcome> ran = done->Receive(Context::Background());
    runner.join();
    ASSERT_TRUE(ran.ok());
    if (c.error.empty()) {
      EXPECT_FALSE(ran->err) << ran->err.Message();
    } else {
      EXPECT_TRUE(ran->err.Message().starts_with(c.error)) << ran->err.Message();
    }
    // Cleanup must succeed after each outcome, including one where the agent's exec was cancelled.
    EXPECT_FALSE(task->Cleanup(Context::Background()));
  }
}

}  // namespace
}  // namespace quillbay::driver::kubernetes
