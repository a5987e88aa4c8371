// Runs the pod readers' fuzz target over its seed corpus as a regression test: every seed is read
// without an exception escaping, and the seeds that are pods give a description.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quillbay::driver::kubernetes {

// In readers_fuzz.cc.
size_t RunReadersFuzzInput(std::string_view in);

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ReadersFuzzCorpusTest, EverySeedRunsThroughTheTarget) {
  int seeds = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(QB_FUZZ_CORPUS)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::string data = ReadFile(entry.path());
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    EXPECT_GT(RunReadersFuzzInput(data), 0U);
    ++seeds;
  }
  EXPECT_GE(seeds, 8);
}

}  // namespace
}  // namespace quillbay::driver::kubernetes
