// Runs the request fuzz target's seed corpus as a regression test. Seeds named "bad-*" are bytes
// the server answers with "400 Bad Request"; the others hold at least one request it serves.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quillbay::httpserver {

// In request_fuzz.cc.
struct RequestFuzzOutcome {
  int requests = 0;
  bool bad_request = false;
};
RequestFuzzOutcome ServeRequestFuzzInput(std::string_view in);

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RequestFuzzCorpusTest, EverySeedRunsThroughTheTarget) {
  int seeds = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(QB_FUZZ_CORPUS)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::string data = ReadFile(entry.path());
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    RequestFuzzOutcome outcome = ServeRequestFuzzInput(data);
    if (name.rfind("bad-", 0) == 0) {
      EXPECT_TRUE(outcome.bad_request);
    } else {
      EXPECT_FALSE(outcome.bad_request);
      EXPECT_GE(outcome.requests, 1);
    }
    ++seeds;
  }
  EXPECT_GE(seeds, 10);
}

}  // namespace
}  // namespace quillbay::httpserver
