/*
 * Tests RealExecRunner with real processes under /bin/sh. The child's standard output is the
 * result, and the child sees the runner's environment plus the added variables. A nonzero exit, a
 * signal, output past 1 MiB or a missing executable each give a message that names the command and
 * adds only standard error. An ended context either kills and reaps a running plugin or keeps one
 * from starting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kube/rest_config.h"

namespace quillbay::k8s {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Runs the script through /bin/sh -c, with env added on top of the runner's own environment.
Result<std::string> Sh(const Context& ctx, const std::string& script,
                       const std::map<std::string, std::string>& env = {}) {
  return RealExecRunner()(ctx, {"/bin/sh", "-c", script}, env);
}

TEST(RealExecRunnerTest, GivesStandardOutputWithTheAddedEnvironment) {
  Result<std::string> out =
      Sh(Context::Background(),
         "printf '%s:%s' \"$PLUGIN_VAR\" \"${PATH:+path}\"; cat; echo noise >&2",
         {{"PLUGIN_VAR", "v1"}});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "v1:path");  // the runner's own environment kept; stdin empty

  // Exactly 1 MiB is still accepted; the third failure case below adds one byte.
  Result<std::string> big = Sh(Context::Background(), "head -c 1048576 /dev/zero");
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_EQ(big->size(), 1048576u);
}

TEST(RealExecRunnerTest, FailuresNameTheCommandAndShowStandardErrorOnly) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  // The first case expects stdout ("s3cret") left out, the blank stderr line dropped and the
  // trailing newline trimmed. The third keeps the shell sleeping, so the limit must be reported
  // while the plugin still runs.
  const Case cases[] = {
      {{"/bin/sh", "-c", "echo s3cret; echo first >&2; echo >&2; echo second >&2; exit 3"},
       "exec plugin \"/bin/sh\" failed: exit status 3: first\nsecond"},
      {{"/bin/sh", "-c", "kill -9 $$"}, "exec plugin \"/bin/sh\" failed: signal: Killed"},
      {{"/bin/sh", "-c", "head -c 1048577 /dev/zero; sleep 100"},
       "exec plugin \"/bin/sh\": output exceeds 1 MiB"},
      {{"quillbay-no-such-plugin"},
       "exec: executable \"quillbay-no-such-plugin\" not found in $PATH"},
  };
  for (const Case& c : cases) {
    Result<std::string> out = RealExecRunner()(Context::Background(), c.argv, {});
    ASSERT_FALSE(out.ok()) << c.want;
    EXPECT_EQ(out.error().Message(), c.want);
  }
  Result<std::string> missing =
      RealExecRunner()(Context::Background(), {"quillbay-no-such-plugin"}, {});
  EXPECT_TRUE(Is(missing.error(), ExecNotFound()));
}

// The plugin writes its pid and waits; the test cancels once it has started and checks that the
// process is gone (killed and reaped), whether it still holds its output pipes or not.
TEST(RealExecRunnerTest, ContextEndKillsAndReapsThePlugin) {
  std::string dir = ::testing::TempDir();
  const std::string scripts[] = {"echo $$ > \"$PIDFILE\"; exec sleep 100",
                                 "echo $$ > \"$PIDFILE\"; exec >&- 2>&- sleep 100"};
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    std::string pidfile = dir + "exec_runner_pid";
    // Clears the previous iteration's file so the loop cannot read a stale pid.
    std::filesystem::remove(pidfile);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Result<std::string> out = std::string();
    std::thread run([&, c = ctx] { out = Sh(c, script, {{"PIDFILE", pidfile}}); });
    pid_t pid = 0;
    while (pid == 0) {  // until the plugin has started
      // A missing or still-empty file fails the extraction, which sets pid to 0, so the loop polls
      // again.
      std::ifstream(pidfile) >> pid;
      if (pid == 0) std::this_thread::sleep_for(10ms);
    }
    cancel();
    run.join();
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(Is(out.error(), Canceled())) << out.error().Message();
    EXPECT_THAT(out.error().Message(), HasSubstr("\"/bin/sh\""));
    // Signal 0 still succeeds on an unreaped zombie, so ESRCH shows the plugin was both killed and
    // waited for.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(RealExecRunnerTest, EndedContextRunsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::string marker = ::testing::TempDir() + "exec_runner_marker";
  // Removed first, so a marker found afterwards could only mean the command ran.
  std::filesystem::remove(marker);
  Result<std::string> out = Sh(ctx, "touch " + marker);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(Is(out.error(), Canceled()));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace quillbay::k8s
