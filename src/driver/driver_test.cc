/*
 * Tests the task-agent lookup table, the retryable error kind and the exact sequence of writes the
 * lifecycle logger sends to its sink. The logger test captures every write in a vector through a
 * function sink and uses a simulated clock, so each timestamp is fixed.
 */
#include "driver/driver.h"

#include <gtest/gtest.h>

namespace quillbay::driver {
namespace {

using namespace std::chrono_literals;

TEST(TaskAgentsTest, GetAgentPath) {
  TaskAgents agents(
      TaskAgents::Table{{"linux", {{"amd64", "/opt/agents/linux/amd64/task-agent"}}}});
  EXPECT_EQ(*agents.GetAgentPath("linux", "amd64"), "/opt/agents/linux/amd64/task-agent");
  // Both an unknown architecture and an unknown operating system fail with an
  // UnsupportedAgentPlatformErr, reached through As, whose os field is the one asked for.
  for (auto [os, arch] : {std::pair{"linux", "arm64"}, std::pair{"darwin", "amd64"}}) {
    auto missing = agents.GetAgentPath(os, arch);
    ASSERT_FALSE(missing.ok());
    const auto* err = As<UnsupportedAgentPlatformErr>(missing.error());
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->os, os);
  }
  EXPECT_EQ(agents.GetAgentPath("linux", "arm64").error().Message(),
            "linux arm64 is not supported for task-agent");
  // A default-constructed table is empty, so every lookup fails with the same message form.
  EXPECT_EQ(TaskAgents().GetAgentPath("linux", "amd64").error().Message(),
            "linux amd64 is not supported for task-agent");
}

TEST(RetryableErrorTest, KeepsTheTextAndIsMatchedExactly) {
  Error cause = Error::New("pod could not be created");
  Error err = Retryable(cause);
  EXPECT_EQ(err.Message(), "pod could not be created");
  EXPECT_TRUE(IsRetryable(err));
  EXPECT_TRUE(Is(err, cause));
  EXPECT_FALSE(IsRetryable(cause));
  // Only the error Retryable returned carries the kind; Wrap hides it from IsRetryable, while Is
  // still finds the original cause through err.
  EXPECT_FALSE(IsRetryable(Wrap(err, "start")));
}

TEST(TaskLifecycleLoggerTest, HeaderLinesAndReset) {
  SimulatedClock clock(Time(std::chrono::seconds(1714665822)));  // 2024-05-02T16:03:42Z
  std::vector<std::string> writes;
  TaskLifecycleLogger logger(std::make_shared<FuncSink>([&](std::string_view b) {
                               writes.emplace_back(b);
                               return Error();
                             }),
                             "Header\r\n", &clock);
  // Writes made through either copy land in the one vector, in call order.
  TaskLifecycleLogger copy = logger;  // copies share the sink
  logger.Log("first");
  clock.Advance(1s);
  copy.Log("second");
  logger.Reset();
  logger.Write("raw");
  // Expected order: the header from the constructor, each Log as a stamp write then a message
  // write with the second stamp one second later, Reset as the escape then the header, and Write
  // passed through unchanged.
  EXPECT_EQ(writes, (std::vector<std::string>{
                        "Header\r\n", "\r\n2024-05-02T16:03:42Z Quillbay-runner: ", "first",
                        "\r\n2024-05-02T16:03:43Z Quillbay-runner: ", "second",
                        "\x1b"
                        "c",
                        "Header\r\n", "raw"}));
}

}  // namespace
}  // namespace quillbay::driver
