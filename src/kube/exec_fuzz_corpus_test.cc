// Runs the exec fuzz target's seed corpus as a regression test, and pins what the decoder makes
// of the seeds that the unit tests of exec.cc do not cover.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "kube/exec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace quillbay::k8s {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ExecFuzzCorpusTest, EverySeedRunsThroughTheTarget) {
  int seeds = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(QB_FUZZ_CORPUS)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::string data = ReadFile(entry.path());
    EXPECT_EQ(
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), 0);
    ++seeds;
  }
  EXPECT_GE(seeds, 10);
}

TEST(ExecFuzzCorpusTest, StatusSeedsDecodeAsTheServerMeantThem) {
  const std::map<std::string, std::string> want = {
      {"status-success.json", ""},
      {"status-exit-7.json", "command terminated with exit code 7"},
      {"status-exit-256.json", R"(error stream protocol error: invalid exit code value "256")"},
      {"status-exit-not-a-number.json",
       R"(error stream protocol error: invalid exit code value "7x")"},
      {"status-exit-without-cause.json", "error stream protocol error: no ExitCode cause given"},
      {"status-internal-error.json", "error dialing backend: EOF"},
      {"status-unknown-state.json", "error stream protocol error: unknown error"},
      {"status-array.json", "error stream protocol error: the Status is not a JSON object"},
      // Members of the wrong type are not what the server meant, and no reason to crash.
      {"status-state-not-a-string.json", "error stream protocol error: unknown error"},
      {"status-exit-code-a-number.json",
       R"(error stream protocol error: invalid exit code value "")"},
  };
  for (const auto& [name, message] : want) {
    SCOPED_TRACE(name);
    EXPECT_EQ(DecodeExecStatus(ReadFile(fs::path(QB_FUZZ_CORPUS) / name)).Message(), message);
  }
}

// A Status split over two messages, after output on both streams and a stream-close notice.
TEST(ExecFuzzCorpusTest, DemuxJoinsAStatusSentInPieces) {
  std::string out;
  std::string err;
  FuncSink out_sink([&](std::string_view d) {
    out += d;
    return Error();
  });
  FuncSink err_sink([&](std::string_view d) {
    err += d;
    return Error();
  });
  ExecDemux demux(&out_sink, &err_sink);
  std::string data = ReadFile(fs::path(QB_FUZZ_CORPUS) / "stream-output-then-exit-3.bin");
  std::string_view in = data;
  while (in.size() >= 2) {
    std::size_t n = (static_cast<std::size_t>(static_cast<unsigned char>(in[0])) << 8) |
                    static_cast<unsigned char>(in[1]);
    ASSERT_LE(2 + n, in.size());
    ASSERT_FALSE(demux.Feed(in.substr(2, n)));
    in.remove_prefix(2 + n);
  }
  EXPECT_EQ(out, "hello\n");
  EXPECT_EQ(err, "oops\n");
  const Error finished = demux.Finish();  // As points into it
  const auto* exit = As<ExitCodeError>(finished);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->Code(), 3);
}

}  // namespace
}  // namespace quillbay::k8s
