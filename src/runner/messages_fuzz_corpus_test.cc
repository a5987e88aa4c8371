// Runs the runner API answers' fuzz target's seed corpus as a regression test. A seed's name
// says which answer it is ("claim", "release", "task-config") and, with "bad-" before it, that
// the decoder of that answer must refuse it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "runner/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quillbay::runner {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MessagesFuzzCorpusTest, EverySeedRunsThroughTheTarget) {
  int seeds = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(QB_FUZZ_CORPUS)) {
    std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::string data = ReadFile(entry.path());
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    const bool bad = name.rfind("bad-", 0) == 0;
    if (bad) name.erase(0, 4);
    Error err;
    if (name.rfind("claim", 0) == 0) {
      err = DecodeTaskClaim(data).error();
    } else if (name.rfind("release", 0) == 0) {
      err = DecodeRelease(data).error();
    } else {
      ASSERT_EQ(name.rfind("task-config", 0), 0u);
      err = DecodeTaskConfig(data).error();
    }
    EXPECT_EQ(static_cast<bool>(err), bad) << err.Message();
    ++seeds;
  }
  EXPECT_GE(seeds, 10);
}

}  // namespace
}  // namespace quillbay::runner
