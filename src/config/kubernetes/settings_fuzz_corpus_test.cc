// Runs the settings fuzz target's seed corpus as a regression test. Seeds named "bad-*" must be
// refused (by the parser or the kubernetes mode's rules); the others parse.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quillbay::config::kubernetes {

// In settings_fuzz.cc.
Error ParseSettingsFuzzInput(std::string_view in);

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(KubernetesSettingsFuzzCorpusTest, EverySeedRunsThroughTheTarget) {
  int seeds = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(QB_FUZZ_CORPUS)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::string data = ReadFile(entry.path());
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    Error err = ParseSettingsFuzzInput(data);
    EXPECT_EQ(static_cast<bool>(err), name.rfind("bad-", 0) == 0) << err.Message();
    ++seeds;
  }
  EXPECT_GE(seeds, 10);
}

}  // namespace
}  // namespace quillbay::config::kubernetes
