// Fuzz target (libFuzzer) for the runner API's answers, which the server controls: the input is
// decoded as a task claim, a release and a task configuration, as the client decodes each body.
// A task configuration that decodes gives a task reference and keeps its job description as JSON
// text. messages_fuzz_corpus_test runs the seed corpus (testdata/messages_fuzz_corpus) through
// this function in the ordinary test command.
//
//   cd src/runner/testdata    # the dictionary and the seeds; NEW: a directory for new inputs
//   F=../../../build-fuzz/src/runner/runner_messages_fuzz
//   $F -dict=messages_fuzz.dict NEW messages_fuzz_corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "runner/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)quillbay::runner::DecodeTaskClaim(in);
  (void)quillbay::runner::DecodeRelease(in);
  quillbay::Result<quillbay::runner::TaskConfig> config = quillbay::runner::DecodeTaskConfig(in);
  if (config) {
    if (config->TaskRef().second < 0) std::abort();
    if (!config->job_config.empty() &&
        nlohmann::json::parse(config->job_config, nullptr, false).is_discarded()) {
      std::abort();
    }
  }
  return 0;
}
