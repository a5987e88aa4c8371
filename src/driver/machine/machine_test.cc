/*
 * Exercises the machine driver end to end, using a bash script written into a temporary directory
 * as the task-agent. The script records its arguments, environment and standard input beside
 * itself, so each test can read them back. Every Driver here gets a SimulatedClock, so Cleanup's
 * ten-second grace period and the no-pidfd exit polling move only when a test moves the clock. The
 * tests for those paths run Run and Cleanup on their own threads and step the clock from the main
 * thread. FakeLauncher sits between the driver and the real system calls to record signals and
 * inject failures, and the last test covers platform detection from files under a temporary root.
 */
#include "driver/machine/machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "driver/machine/platform.h"
#include "driver/machine/shellwords.h"

namespace quillbay::driver::machine {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// A stand-in task-agent that records its arguments, environment and standard input, then
// behaves as AGENT_MODE says.
constexpr const char* kAgent = R"(#!/bin/bash
d=$(dirname "$0")
printf '%s\n' "$@" > "$d/args"
env > "$d/env"
cat > "$d/stdin"
case "$AGENT_MODE" in
  trap) trap 'echo term >> "$d/signals"' TERM; touch "$d/started"; while true; do sleep 0.05; done ;;
  sleep) touch "$d/started"; exec sleep 60 ;;
  fail) exit 3 ;;
esac
exit 0
)";

// Returns the whole file as one string; a missing or unreadable file gives an empty string, not an
// error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns one element per line, without the newline. The agent prints each argument on its own
// line, so args reads back as the argv it got after the binary path.
std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Forwards to the real system calls, recording them; can refuse pidfds and fail spawns, polls or
// waits, and can hold back the first SIGKILL so that the child lingers in the kill path.
class FakeLauncher final : public ProcessLauncher {
 public:
  // Each holds a positive errno. The overrides return it negated, the same 0-or-minus-errno
  // convention that MachineTask checks against values like -ESRCH.
  int spawn_error = 0;  // set before use: a failure for every call of that kind
  int pidfd_error = 0;
  int poll_error = 0;
  int wait_error = 0;
  // The first SIGKILL, through Kill or SignalPidfd, is recorded and reported as sent but is not
  // delivered; the next Poll delivers it.
  bool hold_kill = false;

  // pid_ is recorded only on a real spawn, so pid() stays 0 when spawn_error refuses, and the reap
  // checks in the failure test are skipped.
  pid_t Spawn(const SpawnRequest& request) override {
    if (spawn_error != 0) return -spawn_error;
    pid_t pid = real_.Spawn(request);
    pid_ = pid;
    return pid;
  }
  int OpenPidfd(pid_t pid) override {
    if (pidfd_error != 0) return -pidfd_error;
    int fd = real_.OpenPidfd(pid);
    pidfd_ = fd;
    return fd;
  }
  int SignalPidfd(int pidfd, int sig) override {
    Record(sig);
    if (Held(sig)) return 0;
    return real_.SignalPidfd(pidfd, sig);
  }
  int Kill(pid_t pid, int sig) override {
    // The sign goes on the recorded signal, not the pid, so Kill(-pid, SIGKILL) is recorded as
    // -SIGKILL. Held sees the plain signal, so a group SIGKILL is held too.
    Record(pid < 0 ? -sig : sig);
    if (Held(sig)) return 0;
    return real_.Kill(pid, sig);
  }
  int Wait(pid_t pid, siginfo_t* info, int options) override {
    if (wait_error != 0) return -wait_error;
    return real_.Wait(pid, info, options);
  }
  int Poll(pollfd* fds, nfds_t count, int timeout_ms) override {
    if (poll_error != 0) return -poll_error;
    // Runs once, on the first poll after a held kill. A zero-timeout poll over the other
    // descriptors counts whether one was already readable, which would make the waiter's blocking
    // poll return at once and loop. Then the held SIGKILL goes to the child's pid so the real poll
    // below can end.
    if (held_ && !released) {
      // The kill went out (as far as the waiter knows) and the child lingers: the wait should
      // now block. A wake-up descriptor that is readable already would end every poll at once.
      std::vector<pollfd> others(fds, fds + count);
      // poll skips a negative descriptor, so only the wake-up descriptor is looked at; the pidfd
      // turns readable by itself once the child exits.
      for (auto& p : others) p.fd = p.fd == pidfd_ ? -1 : p.fd;
      if (real_.Poll(others.data(), count, 0) > 0) ++woken_after_kill;
      released = true;
      real_.Kill(pid_, SIGKILL);
    }
    return real_.Poll(fds, count, timeout_ms);
  }

  // Signals sent, in order; a process-group signal as its negative.
  std::vector<int> Signals() {
    MutexLock lock(mu_);
    return signals_;
  }
  pid_t pid() const { return pid_; }

  // Stays 0 unless the wake-up descriptor was still readable when the waiter went back to poll
  // after the kill.
  std::atomic<int> woken_after_kill = 0;
  std::atomic<bool> released = false;  // the held SIGKILL has been delivered

 private:
  void Record(int sig) {
    MutexLock lock(mu_);
    signals_.push_back(sig);
  }
  // True for one call per launcher at most: the first SIGKILL while hold_kill is set. Later ones
  // pass through.
  bool Held(int sig) {
    if (!hold_kill || sig != SIGKILL || held_) return false;
    held_ = true;
    return true;
  }

  RealProcessLauncher real_;
  std::atomic<pid_t> pid_ = 0;
  std::atomic<int> pidfd_ = -1;
  std::atomic<bool> held_ = false;
  Mutex mu_;
  std::vector<int> signals_ GUARDED_BY(mu_);
};

// Moves the clock on by the exit poll period until done: without a pidfd the wait looks for the
// child's exit only then.
void PumpUntil(SimulatedClock& clock, const std::atomic<bool>& done) {
  // Advances only when AwaitTimers returns true within 1ms. With a pidfd the wait sets no polling
  // timer, so this only spins until done.
  while (!done) {
    if (clock.AwaitTimers(1, 1ms)) clock.Advance(kExitPollPeriod);
  }
}

// Each test gets a fresh copy of the script at dir/bin/task-agent. The script writes args, env,
// stdin, started and signals next to itself, so all records land in dir/bin.
class MachineDriverTest : public ::testing::Test {
 protected:
  fs::path dir = fs::path(::testing::TempDir()) / "machine_driver_test";
  fs::path bin = dir / "bin" / "task-agent";
  SimulatedClock clock;

  // Clears leftovers, makes the script executable, and unsets AGENT_MODE so the agent just exits
  // 0. The child inherits this process's environment except PATH and the resource-class token,
  // which is how setenv reaches the script.
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(bin.parent_path());
    std::ofstream(bin) << kAgent;
    fs::permissions(bin, fs::perms::owner_all);
    unsetenv("AGENT_MODE");
  }
  void TearDown() override { fs::remove_all(dir); }

  // The working directory lies inside the test directory, so a wipe only touches files the test
  // made.
  Options Config() {
    Options c;
    c.work_dir = (dir / "work").string();
    return c;
  }

  // An empty working_directory makes the task fall back to the Options work_dir. The token is
  // distinctive so the environment check can search for it.
  TaskConfig Task(std::string working_directory = "") {
    TaskConfig t;
    t.claim.allocation = "alloc-1";
    t.claim.task_token = secret::String("tok-SECRET-123");
    t.job.working_directory = std::move(working_directory);
    return t;
  }

  // linux/amd64 is the only pair Start asks GetAgentPath for.
  TaskAgents Agents() {
    return TaskAgents(TaskAgents::Table{{"linux", {{"amd64", bin.string()}}}});
  }

  // Waits in real time, up to about 10s (1000 × 10ms), because the agent is a real process the
  // simulated clock does not drive.
  void AwaitFile(const fs::path& p) {
    for (int i = 0; i < 1000 && !fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(p)) << p;
  }
};

// After a normal exit Run returns no error. Cleanup then finds the result already set and signals
// nothing.
TEST_F(MachineDriverTest, CommandLineTokenAndEnvironment) {
  auto config = Config();
  config.ssh_advertise_addr = "host:2222";
  Driver driver(config, &clock);
  auto task = driver.MakeTask(Task(), "");
  ASSERT_FALSE(task->Start(Context::Background(), {}, Agents()));
  ASSERT_FALSE(task->Run(Context::Background(), "https://api.test", 5h));
  EXPECT_EQ(Lines(dir / "bin" / "args"),
            (std::vector<std::string>{"_internal", "agent-runner", "--verbose",
                                      "--runnerAPIBaseURL=https://api.test", "--allocation=alloc-1",
                                      "--disableSpinUpStep", "--disableIsolatedSSHDir=false",
                                      "--maxRunTime=5h0m0s", "--workDir=" + (dir / "work").string(),
                                      "--sshAdvertiseAddr=host:2222"}));
  EXPECT_EQ(ReadFile(dir / "bin" / "stdin"), "tok-SECRET-123");
  std::string env = ReadFile(dir / "bin" / "env");
  EXPECT_THAT(env, Not(HasSubstr("tok-SECRET-123")));
  EXPECT_THAT(Lines(dir / "bin" / "env"), Contains(std::string("PATH=") + PathEnv(bin.string())));
  EXPECT_FALSE(task->Cleanup(Context::Background()));
}

// Without an advertise address the list ends at --workDir: 9 entries, with the SSH flag at index 6
// and the run time at 7. The job's own working directory then overrides work_dir.
TEST_F(MachineDriverTest, ArgumentsWithoutAdvertiseAddrAndJobWorkingDirectory) {
  auto args = AgentArguments("u", "a", true, 90s, "/w", "");
  EXPECT_EQ(args.size(), 9u);
  EXPECT_EQ(args[6], "--disableIsolatedSSHDir=true");
  EXPECT_EQ(args[7], "--maxRunTime=1m30s");
  Driver driver(Config(), &clock);
  auto task = driver.MakeTask(Task("/job/dir"), "");
  ASSERT_FALSE(task->Start(Context::Background(), {}, Agents()));
  ASSERT_FALSE(task->Run(Context::Background(), "u", 0s));
  EXPECT_THAT(Lines(dir / "bin" / "args"), Contains("--workDir=/job/dir"));
  EXPECT_THAT(Lines(dir / "bin" / "args"), Contains("--maxRunTime=0s"));
}

TEST_F(MachineDriverTest, CommandPrefixIsSplitAndExpandedWithoutRunningAnything) {
  setenv("QB_PREFIX_TEST", "from-env", 1);
  std::string path_env = "/agents:/usr/bin";
  struct Case {
    std::vector<std::string> prefix;
    std::vector<std::string> want;
  } cases[] = {
      {{"sudo -u 'build user'"}, {"sudo", "-u", "build user"}},
      {{"env", "\"P=$PATH\"", "X=${QB_PREFIX_TEST}"}, {"env", "P=/agents:/usr/bin", "X=from-env"}},
      {{"a $(touch /tmp/qb-pwned) b"}, {}},  // refused: contributes no words
      {{"ok", "`id`", "'unterminated"}, {"ok"}},
      {{"x\\ y \"\" $UNSET_QB_VAR z"}, {"x y", "", "z"}},
  };
  // Command substitution or backquotes make their element fail to parse, so it adds no words while
  // its siblings keep theirs. $PATH comes from path_env, not the runner's PATH. An unset variable
  // vanishes, while a quoted empty string stays as an empty word.
  for (const auto& c : cases) EXPECT_EQ(ExpandCommandPrefix(c.prefix, path_env), c.want);
  EXPECT_FALSE(fs::exists("/tmp/qb-pwned"));
  // "/opt/agents:" is exactly 12 characters: the agent's directory, then the separator before the
  // runner's PATH.
  EXPECT_EQ(PathEnv("/opt/agents/task-agent").substr(0, 12), "/opt/agents:");
}

TEST_F(MachineDriverTest, RunsBehindACommandPrefix) {
  auto config = Config();
  // /usr/bin/env sets QB_WRAPPED and then runs the task-agent path that follows it; the quotes
  // keep "a b" one word.
  config.command_prefix = std::vector<std::string>{"/usr/bin/env 'QB_WRAPPED=a b'"};
  Driver driver(config, &clock);
  auto task = driver.MakeTask(Task(), "");
  ASSERT_FALSE(task->Start(Context::Background(), {}, Agents()));
  ASSERT_FALSE(task->Run(Context::Background(), "u", 1h));
  EXPECT_THAT(Lines(dir / "bin" / "env"), Contains("QB_WRAPPED=a b"));
}

TEST_F(MachineDriverTest, StartRefusals) {
  Driver driver(Config(), &clock);
  auto docker = Task();
  docker.job.containers.push_back({});
  EXPECT_EQ(driver.MakeTask(docker, "")->Start(Context::Background(), {}, Agents()).Message(),
            "cannot run a docker job with machine runner. Please use kubernetes runner instead");
  // An empty TaskAgents table makes GetAgentPath fail, and Start returns that error as it is.
  Error missing = driver.MakeTask(Task(), "")->Start(Context::Background(), {}, TaskAgents());
  EXPECT_EQ(missing.Message(), "linux amd64 is not supported for task-agent");
}

TEST_F(MachineDriverTest, FailureAndRunContextEnd) {
  setenv("AGENT_MODE", "fail", 1);
  Driver driver(Config(), &clock);
  auto failing = driver.MakeTask(Task(), "");
  ASSERT_FALSE(failing->Start(Context::Background(), {}, Agents()));
  EXPECT_EQ(failing->Run(Context::Background(), "u", 1h).Message(), "exit status 3");

  setenv("AGENT_MODE", "sleep", 1);
  auto sleeping = driver.MakeTask(Task(), "");
  ASSERT_FALSE(sleeping->Start(Context::Background(), {}, Agents()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancels only once the agent is running, so the wait loop's SIGKILL hits a live sleep and
  // ExitText reports "signal: killed".
  std::thread stopper([&, cancel = cancel] {
    AwaitFile(dir / "bin" / "started");
    cancel();
  });
  EXPECT_EQ(sleeping->Run(ctx, "u", 1h).Message(), "signal: killed");
  stopper.join();
  EXPECT_FALSE(sleeping->Cleanup(Context::Background()));
}

TEST_F(MachineDriverTest, CleanupEscalatesToTheProcessGroupAfterTenSeconds) {
  setenv("AGENT_MODE", "trap", 1);
  for (bool with_pidfd : {true, false}) {
    SCOPED_TRACE(with_pidfd ? "pidfd" : "no pidfd");
    // Files left from the previous iteration would let AwaitFile return before this agent started.
    fs::remove(dir / "bin" / "started");
    fs::remove(dir / "bin" / "signals");
    FakeLauncher launcher;
    // ENOSYS from OpenPidfd puts the wait on the kExitPollPeriod polling path.
    if (!with_pidfd) launcher.pidfd_error = ENOSYS;
    Driver driver(Config(), &clock, &launcher);
    auto task = driver.MakeTask(Task(), "");
    ASSERT_FALSE(task->Start(Context::Background(), {}, Agents()));
    Error run_result;
    std::atomic<bool> run_done = false;
    std::thread runner([&] {
      run_result = task->Run(Context::Background(), "u", 1h);
      run_done = true;
    });
    AwaitFile(dir / "bin" / "started");
    Error cleaned;
    std::thread cleaner([&] { cleaned = task->Cleanup(Context::Background()); });
    // This 10s timer is WaitForResult's, set only after SIGTERM went out, so advancing the clock
    // afterwards expires the grace period rather than racing its start.
    ASSERT_TRUE(clock.AwaitTimerAt(clock.Monotonic() + 10s));  // the grace period began
    AwaitFile(dir / "bin" / "signals");  // SIGTERM reached the agent, which ignores it
    clock.Advance(10s);
    cleaner.join();
    // After the group SIGKILL, Run still needs the clock moved to notice the exit when there is no
    // pidfd.
    PumpUntil(clock, run_done);
    runner.join();
    EXPECT_FALSE(cleaned);
    EXPECT_EQ(run_result.Message(), "signal: killed");
    // SIGTERM goes to the leader alone (positive); the escalation goes to the whole group
    // (negative).
    EXPECT_THAT(launcher.Signals(), ElementsAre(SIGTERM, -SIGKILL));
  }
}

// The kill on the run context's end, and the wait after it: a child that outlives its SIGKILL
// for a while (exiting, or in uninterruptible sleep) must not make the wait spin.
TEST_F(MachineDriverTest, RunContextEndKillsTheAgentAndTheWaitThenBlocks) {
  setenv("AGENT_MODE", "trap", 1);  // SIGTERM alone would not end it
  for (bool with_pidfd : {true, false}) {
    SCOPED_TRACE(with_pidfd ? "pidfd" : "no pidfd");
    fs::remove(dir / "bin" / "started");
    FakeLauncher launcher;
    // The wait loop's SIGKILL is swallowed, so the child keeps running until FakeLauncher's next
    // Poll delivers it.
    launcher.hold_kill = true;
    if (!with_pidfd) launcher.pidfd_error = ENOSYS;
    Driver driver(Config(), &clock, &launcher);
    auto task = driver.MakeTask(Task(), "");
    ASSERT_FALSE(task->Start(Context::Background(), {}, Agents()));
    auto [ctx, cancel] = WithCancel(Context::Background());
    Error run_result;
    std::atomic<bool> run_done = false;
    std::thread runner([&, ctx = ctx] {
      run_result = task->Run(ctx, "u", 1h);
      run_done = true;
    });
    AwaitFile(dir / "bin" / "started");
    cancel();
    // released turns true only inside Poll, so it shows the wait loop polled again after sending
    // the kill.
    for (int i = 0; i < 10000 && !launcher.released; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(launcher.released) << "the wait never polled again after the kill";
    PumpUntil(clock, run_done);
    runner.join();
    EXPECT_EQ(run_result.Message(), "signal: killed");
    // Zero means the wake-up descriptor was drained before that poll, so the wait blocked instead
    // of looping.
    EXPECT_EQ(launcher.woken_after_kill.load(), 0);
    EXPECT_THAT(launcher.Signals(), ElementsAre(SIGKILL));
    EXPECT_FALSE(task->Cleanup(Context::Background()));
    EXPECT_THAT(launcher.Signals(), ElementsAre(SIGKILL));  // nothing left to stop
  }
}

TEST_F(MachineDriverTest, FailuresToStartOrWatchTheAgentAreErrorsNotHangs) {
  // signals lists what Run sends. reaped says whether Run collected the child; otherwise the test
  // does.
  struct Case {
    const char* name;
    const char* agent_mode;
    int spawn_error, pidfd_error, poll_error, wait_error;
    std::string want;
    std::vector<int> signals;  // sent by Run
    bool reaped;               // by Run
  } cases[] = {
      {"spawn fails",
       "sleep",
       ENOENT,
       0,
       0,
       0,
       "failed to start the task agent: \"fork/exec " + bin.string() +
           ": No such file or directory\"",
       {},
       true},
      // It cannot be watched any more: it is ended rather than left running.
      {"poll fails", "sleep", 0, 0, ENOMEM, 0, "wait: Cannot allocate memory", {-SIGKILL}, true},
      // Not known to be ours any more: never signalled.
      {"exit check fails without a pidfd",
       "sleep",
       0,
       ENOSYS,
       0,
       ECHILD,
       "wait: No child processes",
       {},
       false},
      {"reaping fails", "exit", 0, 0, 0, ECHILD, "wait: No child processes", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An agent_mode the script has no branch for, such as exit, makes it exit 0 at once.
    setenv("AGENT_MODE", c.agent_mode, 1);
    FakeLauncher launcher;
    launcher.spawn_error = c.spawn_error;
    launcher.pidfd_error = c.pidfd_error;
    launcher.poll_error = c.poll_error;
    launcher.wait_error = c.wait_error;
    Driver driver(Config(), &clock, &launcher);
    auto task = driver.MakeTask(Task(), "");
    ASSERT_FALSE(task->Start(Context::Background(), {}, Agents()));
    // On a spawn error Run fails before any wait. On a poll error the still-watched child gets a
    // group SIGKILL and is reaped. On a wait error the child is no longer known to be unreaped, so
    // it is left alone.
    EXPECT_EQ(task->Run(Context::Background(), "u", 1h).Message(), c.want);
    EXPECT_EQ(launcher.Signals(), c.signals);
    EXPECT_FALSE(task->Cleanup(Context::Background()));
    EXPECT_EQ(launcher.Signals(), c.signals) << "Cleanup signals only a child it knows is there";
    if (pid_t pid = launcher.pid(); pid > 0) {
      if (c.reaped) {
        // -1 means Run already reaped it.
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
      } else {
        // Run left this child unreaped, so the test ends its group and reaps it so no process
        // outlives the case.
        kill(-pid, SIGKILL);
        EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
      }
    }
  }
}

// With cleanup_work_dir set, Start wipes the working directory. Links inside it, to a directory or
// to a file, go as links, and their targets stay.
TEST_F(MachineDriverTest, WorkingDirectoryIsWipedWithoutFollowingLinks) {
  auto config = Config();
  config.cleanup_work_dir = true;
  fs::path work = dir / "work", outside = dir / "outside";
  fs::create_directories(work / "sub");
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  fs::create_directory_symlink(outside, work / "sub" / "link");
  fs::create_symlink(outside / "keep", work / "file-link");
  fs::create_directories(work / "a" / "b" / "c");
  std::ofstream(work / "a" / "b" / "c" / "deep") << "x";
  Driver driver(config, &clock);
  auto task = driver.MakeTask(Task(), "");
  ASSERT_FALSE(task->Start(Context::Background(), {}, Agents()));
  // symlink_status is used so that a leftover dangling link would still count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work)));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // A working directory that is itself a link: the link goes, its target stays.
  fs::create_directory_symlink(outside, work);
  // pid_ is still 0, so Cleanup skips the stop. RemoveTree cannot open a link with O_NOFOLLOW, so
  // it unlinks the link itself.
  EXPECT_FALSE(task->Cleanup(Context::Background()));  // never started: only the directory
  EXPECT_FALSE(fs::exists(fs::symlink_status(work)));
  EXPECT_TRUE(fs::exists(outside / "keep"));

  // Without the setting the directory is left alone.
  fs::create_directories(work);
  Driver keep(Config(), &clock);
  auto untouched = keep.MakeTask(Task(), "");
  ASSERT_FALSE(untouched->Start(Context::Background(), {}, Agents()));
  EXPECT_FALSE(untouched->Cleanup(Context::Background()));
  EXPECT_TRUE(fs::exists(work));
}

// agent_type must equal kAgentType, and the constraint check passes whatever resource class it is
// given.
TEST_F(MachineDriverTest, ChecksAndPlatforms) {
  Driver driver(Config(), &clock);
  EXPECT_EQ(driver.SupportedPlatforms(),
            (std::map<std::string, std::vector<std::string>>{{"linux", {"amd64"}}}));
  EXPECT_TRUE(driver.MakeConstraintCheck("any")->Passes(Context::Background()));
  EXPECT_EQ(driver.Platform().agent_type, "Machine-Runner");
}

// HostFiles rooted at a temporary directory lets files be added one at a time. The expectations
// show ID and VERSION_ID joined as the version, a hypervisor flag reported as "unknown", a QEMU
// vendor as "kvm", and .dockerenv winning over the vendor.
TEST(PlatformTest, FromHostFiles) {
  fs::path root = fs::path(::testing::TempDir()) / "host_files";
  fs::remove_all(root);
  fs::create_directories(root / "etc");
  fs::create_directories(root / "proc");
  fs::create_directories(root / "sys/class/dmi/id");
  HostFiles files{root.string()};
  EXPECT_EQ(HostPlatform(files).version, "unknown");
  EXPECT_EQ(Virtualization(files), "unknown");  // nothing readable
  std::ofstream(root / "etc/os-release") << "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"22.04\"\n";
  std::ofstream(root / "proc/cpuinfo") << "flags\t: fpu vme\n";
  EXPECT_EQ(HostPlatform(files).version, "ubuntu 22.04");
  EXPECT_EQ(Virtualization(files), "");  // bare metal
  std::ofstream(root / "proc/cpuinfo") << "flags\t: fpu hypervisor\n";
  EXPECT_EQ(Virtualization(files), "unknown");
  std::ofstream(root / "sys/class/dmi/id/sys_vendor") << "QEMU\n";
  EXPECT_EQ(Virtualization(files), "kvm");
  std::ofstream(root / ".dockerenv") << "";
  EXPECT_EQ(Virtualization(files), "docker");
  fs::remove_all(root);
}

}  // namespace
}  // namespace quillbay::driver::machine
