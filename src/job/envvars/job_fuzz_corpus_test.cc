// Runs the job description fuzz target's seed corpus as a regression test. Seeds named "bad-*"
// hold a description that must not decode; "unexpandable-*" ones, images that cannot be expanded.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "job/envvars/expand.h"
#include "job/job.h"
#include "runner/messages.h"

// Declared here so the test can call the fuzz target directly, with the same code path the fuzzer
// runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quillbay::job::envvars {
namespace {

namespace fs = std::filesystem;

// Binary mode passes the seed's bytes unchanged. A file that cannot be opened reads as "".
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(JobFuzzCorpusTest, EverySeedRunsThroughTheTarget) {
  int seeds = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(QB_FUZZ_CORPUS)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::string data = ReadFile(entry.path());
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    // Every seed must decode as a task configuration, bad-* ones included: "bad" refers only to
    // the job description inside it.
    Result<runner::TaskConfig> task = runner::DecodeTaskConfig(data);
    ASSERT_TRUE(task.ok()) << task.error().Message();
    Result<Description> description = UnMarshal(task->job_config);
    // rfind(prefix, 0) != 0 is true when the name does not start with the prefix.
    ASSERT_EQ(description.ok(), name.rfind("bad-", 0) != 0)
        << (description.ok() ? "decoded" : description.error().Message());
    if (!description.ok()) continue;
    const Environment env{.secret = &task->secret_env, .built_in = &task->built_in_env};
    for (const ContainerConfig& c : description->containers) {
      EXPECT_EQ(ExpandText(c.image, env.AsLookup()).ok(), name.rfind("unexpandable-", 0) != 0)
          << c.image;
    }
    ++seeds;
  }
  // At least 8 seeds are required, so an empty or wrong corpus directory cannot pass without
  // checking anything.
  EXPECT_GE(seeds, 8);
}

}  // namespace
}  // namespace quillbay::job::envvars
