// Runs the client fuzz target's seed corpus as a regression test. Seeds named "bad-*" are answers
// the call must report as an error (a failed answer, or one it cannot read); the others succeed.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quillbay::k8s {

// In client_fuzz.cc.
Error RunClientFuzzInput(std::string_view in);

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ClientFuzzCorpusTest, EverySeedRunsThroughTheTarget) {
  int seeds = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(QB_FUZZ_CORPUS)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::string data = ReadFile(entry.path());
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    Error err = RunClientFuzzInput(data);
    EXPECT_EQ(static_cast<bool>(err), name.rfind("bad-", 0) == 0) << err.Message();
    ++seeds;
  }
  EXPECT_GE(seeds, 10);
}

}  // namespace
}  // namespace quillbay::k8s
