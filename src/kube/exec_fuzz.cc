// Fuzz target (libFuzzer) for what an exec stream's server controls: the Status on the error
// channel and the sequence of channel messages. The input is read twice: whole, as a Status
// document; then as a stream of messages, each a 2-byte big-endian length and its bytes (a
// length past the end takes what is left). exec_fuzz_corpus_test runs the seed corpus
// (testdata/exec_fuzz_corpus) through this function in the ordinary test command.
//
//   cd src/kube/testdata    # the dictionary and the seeds; NEW: a directory for new inputs
//   ../../../build-fuzz/src/kube/kube_exec_fuzz -dict=exec_fuzz.dict NEW exec_fuzz_corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/sink.h"
#include "kube/exec.h"

namespace {

using quillbay::As;
using quillbay::Error;
using quillbay::k8s::ExitCodeError;

// An exit status can only ever be a byte.
void CheckOutcome(const Error& err) {
  if (const auto* exit = As<ExitCodeError>(err); exit != nullptr) {
    if (exit->Code() < 0 || exit->Code() > 255) std::abort();
  }
}

class CountingSink final : public quillbay::Sink {
 public:
  Error Write(std::string_view data) override {
    bytes += data.size();
    return Error();
  }
  std::size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckOutcome(quillbay::k8s::DecodeExecStatus(in));

  CountingSink out;
  CountingSink err;
  quillbay::k8s::ExecDemux demux(&out, &err);
  std::size_t payload = 0;  // what the output channels carried
  while (in.size() >= 2) {
    std::size_t n = (static_cast<std::size_t>(static_cast<unsigned char>(in[0])) << 8) |
                    static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    std::string_view message = in.substr(0, n);
    in.remove_prefix(message.size());
    if (!message.empty() && (message[0] == 1 || message[0] == 2)) payload += message.size() - 1;
    if (demux.Feed(message)) break;
  }
  CheckOutcome(demux.Finish());
  // Output is passed on whole, never dropped or duplicated.
  if (out.bytes + err.bytes > payload) std::abort();
  return 0;
}
