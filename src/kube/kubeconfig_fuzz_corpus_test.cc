// Runs the kubeconfig fuzz target's seed corpus as a regression test. Seeds named "bad-*" are
// files the loader must refuse; the others load (files they name read as in the target).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kube/rest_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quillbay::k8s {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(KubeconfigFuzzCorpusTest, EverySeedRunsThroughTheTarget) {
  int seeds = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(QB_FUZZ_CORPUS)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::string data = ReadFile(entry.path());
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    KubeconfigOptions options;
    options.read_file = [&](const std::string& path) -> Result<std::string> {
      if (path == "/fuzz/config") return data;
      if (path.rfind("/fuzz/", 0) == 0) return std::string("fuzz-token\n");
      return Errorf("open {}: no such file or directory", path);
    };
    Result<RestConfig> config = LoadKubeconfig("/fuzz/config", options);
    EXPECT_EQ(config.ok(), name.rfind("bad-", 0) != 0)
        << (config.ok() ? "loaded" : config.error().Message());
    ++seeds;
  }
  EXPECT_GE(seeds, 10);
}

}  // namespace
}  // namespace quillbay::k8s
