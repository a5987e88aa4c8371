// Runs the pod config fuzz target's seed corpus as a regression test. Seeds named "bad-*" are
// files the reader must reject; the others must read.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "kube/pod_template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quillbay::k8s {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PodTemplateFuzzCorpusTest, EverySeedRunsThroughTheTarget) {
  int seeds = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(QB_FUZZ_CORPUS)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::string data = ReadFile(entry.path());
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    std::istringstream in(data);
    Result<TaskPodConfig> config = ReadTaskPodConfig(in);
    EXPECT_EQ(config.ok(), name.rfind("bad-", 0) != 0)
        << (config.ok() ? "read" : config.error().Message());
    ++seeds;
  }
  EXPECT_GE(seeds, 10);
}

}  // namespace
}  // namespace quillbay::k8s
