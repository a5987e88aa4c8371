#include "common/system/termination.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "common/o11y/testing.h"

namespace quillbay::termination {
namespace {

using namespace std::chrono_literals;
using o11y::testing::RecordingProvider;

const std::string kLogged = "system: shutdown signal received";

// Must run first: no subscription exists yet in this process.
TEST(TerminationTest, ASignalBeforeAnySubscriberIsKeptForTheFirst) {
  kill(getpid(), SIGTERM);
  std::this_thread::sleep_for(100ms);  // let the receiving thread take it first
  auto signals = Subscribe();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto signo = signals->Receive(ctx);
  ASSERT_TRUE(signo.ok());
  EXPECT_EQ(*signo, SIGTERM);
}

TEST(TerminationTest, SignalLogsWaitsTheWholeDelayAndAbsorbsLaterSignals) {
  SimulatedClock clock;
  auto provider = std::make_shared<RecordingProvider>();
  Context ctx = o11y::WithProvider(Context::Background(), provider);
  std::atomic<bool> returned = false;
  Error result;
  std::thread watcher([&] {
    result = Handle(ctx, 5s, clock);
    returned = true;
  });
  // A signal reaches only existing subscribers: resend until the watcher has seen one.
  for (int i = 0; i < 200 && !provider->AwaitSpans(kLogged, 1, 50ms); ++i) {
    kill(getpid(), SIGTERM);
  }
  auto logged = provider->SpansNamed(kLogged);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Text("app.signal"), "terminated");
  EXPECT_EQ(logged[0].Text("app.delay"), "5s");

  ASSERT_TRUE(clock.AwaitTimers(1));
  // Absorbed: neither fatal nor cutting the delay short. The probe sees each signal once the
  // receiving thread has passed it on, so none is still on its way when the next test
  // subscribes (a late one would start that test's hour-long delay).
  auto probe = Subscribe();
  for (int signo : {SIGINT, SIGTERM}) {
    kill(getpid(), signo);
    auto [wait, cancel_wait] = WithTimeout(Context::Background(), 10s);
    bool seen = false;
    while (!seen) {
      auto got = probe->Receive(wait);
      ASSERT_TRUE(got.ok());
      seen = *got == signo;  // skips a resent SIGTERM of the loop above that came late
    }
  }
  clock.Advance(4s);
  EXPECT_FALSE(returned);
  clock.Advance(1s);
  watcher.join();
  EXPECT_EQ(result, Terminated());
  EXPECT_EQ(result.Message(), "terminated");
  EXPECT_EQ(provider->SpansNamed(kLogged).size(), 1u);
}

TEST(TerminationTest, ContextEndReturnsNoError) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_FALSE(Handle(ctx, 1h));
  canceller.join();
}

TEST(TerminationTest, WritingToAClosedPipeGivesEpipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);  // with the default disposition the process would end
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

TEST(TerminationTest, SignalNames) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace quillbay::termination

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread blocks the signals.
  quillbay::termination::InstallSignalHandling();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
