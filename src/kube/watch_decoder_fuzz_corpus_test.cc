// Runs the watch decoder fuzz target's seed corpus as a regression test. Seeds named "bad-*" are
// streams the decoder must refuse; the others decode without an error.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kube/watch_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quillbay::k8s {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WatchDecoderFuzzCorpusTest, EverySeedRunsThroughTheTarget) {
  int seeds = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(QB_FUZZ_CORPUS)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::string data = ReadFile(entry.path());
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    // The stream proper follows the chunk sizes (see watch_decoder_fuzz.cc).
    ASSERT_FALSE(data.empty());
    std::string_view stream =
        std::string_view(data).substr(1 + static_cast<unsigned char>(data[0]) % 16);
    WatchDecoder decoder;
    Error err = decoder.Feed(stream, [](WatchEvent&&) { return Error(); });
    EXPECT_EQ(static_cast<bool>(err), name.rfind("bad-", 0) == 0) << err.Message();
    ++seeds;
  }
  EXPECT_GE(seeds, 10);
}

}  // namespace
}  // namespace quillbay::k8s
