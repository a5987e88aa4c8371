#include "driver/machine/machine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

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

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class MachineDriverTest : public ::testing::Test {
 protected:
  fs::path dir = fs::path(::testing::TempDir()) / "machine_driver_test";
  fs::path bin = dir / "bin" / "task-agent";
  SimulatedClock clock;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(bin.parent_path());
    std::ofstream(bin) << kAgent;
    fs::permissions(bin, fs::perms::owner_all);
    unsetenv("AGENT_MODE");
  }
  void TearDown() override { fs::remove_all(dir); }

  Options Config() {
    Options c;
    c.work_dir = (dir / "work").string();
    return c;
  }

  TaskConfig Task(std::string working_directory = "") {
    TaskConfig t;
    t.claim.allocation = "alloc-1";
    t.claim.task_token = secret::String("tok-SECRET-123");
    t.job.working_directory = std::move(working_directory);
    return t;
  }

  TaskAgents Agents() {
    return TaskAgents(TaskAgents::Table{{"linux", {{"amd64", bin.string()}}}});
  }

  void AwaitFile(const fs::path& p) {
    for (int i = 0; i < 1000 && !fs::exists(p); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(p)) << p;
  }
};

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
  for (const auto& c : cases) EXPECT_EQ(ExpandCommandPrefix(c.prefix, path_env), c.want);
  EXPECT_FALSE(fs::exists("/tmp/qb-pwned"));
  EXPECT_EQ(PathEnv("/opt/agents/task-agent").substr(0, 12), "/opt/agents:");
}

TEST_F(MachineDriverTest, RunsBehindACommandPrefix) {
  auto config = Config();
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
  Driver driver(Config(), &clock);
  auto task = driver.MakeTask(Task(), "");
  ASSERT_FALSE(task->Start(Context::Background(), {}, Agents()));
  Error run_result;
  std::thread runner([&] { run_result = task->Run(Context::Background(), "u", 1h); });
  AwaitFile(dir / "bin" / "started");
  Error cleaned;
  std::thread cleaner([&] { cleaned = task->Cleanup(Context::Background()); });
  ASSERT_TRUE(clock.AwaitTimers(1));   // the 10-second grace period began
  AwaitFile(dir / "bin" / "signals");  // SIGTERM reached the agent, which ignores it
  clock.Advance(10s);
  cleaner.join();
  runner.join();
  EXPECT_FALSE(cleaned);
  EXPECT_EQ(run_result.Message(), "signal: killed");
}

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
  EXPECT_FALSE(fs::exists(fs::symlink_status(work)));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // A working directory that is itself a link: the link goes, its target stays.
  fs::create_directory_symlink(outside, work);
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

TEST_F(MachineDriverTest, ChecksAndPlatforms) {
  Driver driver(Config(), &clock);
  EXPECT_EQ(driver.SupportedPlatforms(),
            (std::map<std::string, std::vector<std::string>>{{"linux", {"amd64"}}}));
  EXPECT_TRUE(driver.MakeConstraintCheck("any")->Passes(Context::Background()));
  EXPECT_EQ(driver.Platform().agent_type, "Machine-Runner");
}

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
