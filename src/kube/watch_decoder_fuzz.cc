// Fuzz target (libFuzzer) for the body of a watch answer, which the API server (or whatever
// answers in its place) controls. The first input byte n (mod 16) takes the next n bytes as chunk
// sizes (1 to 256 each, used in turn); the rest is the stream, fed in chunks of those sizes. It is
// fed whole too: the network's chunking must change nothing, neither the events nor the error.
// An ERROR event must always stand for an error. watch_decoder_fuzz_corpus_test runs the seed
// corpus (testdata/watch_decoder_fuzz_corpus) through this function in the ordinary test command.
//
//   cd src/kube/testdata    # the dictionary and the seeds; NEW: a directory for new inputs
//   F=../../../build-fuzz/src/kube/kube_watch_decoder_fuzz
//   $F -dict=watch_decoder_fuzz.dict NEW watch_decoder_fuzz_corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kube/watch_decoder.h"

namespace {

using quillbay::Error;
using quillbay::k8s::WatchDecoder;
using quillbay::k8s::WatchEvent;
using quillbay::k8s::WatchEventType;

struct Outcome {
  std::vector<std::string> events;  // type name and object, as text
  std::string error;
};

Outcome Decode(std::string_view stream, std::string_view chunk_sizes) {
  Outcome outcome;
  WatchDecoder decoder;
  auto on_event = [&](WatchEvent&& event) {
    Error err = quillbay::k8s::ErrorOfEvent(event);
    if ((event.type == WatchEventType::kError) != static_cast<bool>(err)) std::abort();
    outcome.events.push_back(
        std::string(quillbay::k8s::WatchEventTypeName(event.type)) + " " +
        event.object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return Error();
  };
  size_t next = 0;
  while (!stream.empty()) {
    size_t n = stream.size();
    if (!chunk_sizes.empty()) {
      n = static_cast<unsigned char>(chunk_sizes[next++ % chunk_sizes.size()]) + 1;
    }
    std::string_view chunk = stream.substr(0, n);
    stream.remove_prefix(chunk.size());
    if (Error err = decoder.Feed(chunk, on_event)) {
      outcome.error = err.Message();
      break;
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  size_t sizes = static_cast<unsigned char>(in[0]) % 16;
  in.remove_prefix(1);
  std::string_view chunk_sizes = in.substr(0, sizes);
  in.remove_prefix(chunk_sizes.size());

  Outcome chunked = Decode(in, chunk_sizes);
  Outcome whole = Decode(in, "");
  if (chunked.events != whole.events || chunked.error != whole.error) std::abort();
  return 0;
}
