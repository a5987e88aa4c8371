// Fuzz target (libFuzzer) for the code that reads objects the Kubernetes API gave back about a
// task's pod: the pod description (DescribePod), the events table (DescribeEvents), the garbage
// collector's failure test (IsFailed) and the constraint checker's node affinity test
// (CheckAffinity). The input is one JSON document; input that is not JSON is skipped. The
// document is read as a pod; when it is an object with a "pod", "node" or "events" member, those
// are the pod, the node and the events instead (the document itself stands in for any missing
// one). The API server is trusted to send valid JSON, not to send the fields these readers
// expect, so none may throw or crash on a value of the wrong type, a missing member or odd
// times. readers_fuzz_corpus_test runs the seed corpus (testdata/readers_fuzz_corpus) through
// this function in the ordinary test command.
//
//   cd src/driver/kubernetes/testdata    # the dictionary and the seeds; NEW: for new inputs
//   F=../../../../build-fuzz/src/driver/kubernetes/driver_kubernetes_readers_fuzz
//   $F -dict=readers_fuzz.dict NEW readers_fuzz_corpus
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "driver/kubernetes/checker.h"
#include "driver/kubernetes/describer.h"
#include "driver/kubernetes/gc.h"
#include "driver/kubernetes/pod_description.h"

namespace quillbay::driver::kubernetes {

// Returns the length of all texts made, so that nothing is optimised away.
size_t RunReadersFuzzInput(std::string_view in) {
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return 0;
  auto member = [&](const char* name) -> const nlohmann::json& {
    if (doc.is_object()) {
      auto it = doc.find(name);
      if (it != doc.end()) return *it;
    }
    return doc;
  };
  const nlohmann::json& pod = member("pod");
  const nlohmann::json& node = member("node");
  const nlohmann::json& events = member("events");

  size_t made = DescribePod(pod).size();
  made += IsFailed(pod) ? 1 : 0;
  std::vector<nlohmann::json> event_list;
  if (events.is_array()) {
    event_list.assign(events.begin(), events.end());
  } else {
    event_list.push_back(events);
  }
  // A fixed "now": 2026-12-17T12:00:00Z, after and before the seeds' times.
  const Time now{std::chrono::seconds(1797508800)};
  made += DescribeEvents(event_list, now).size();
  const nlohmann::json* affinity = &pod;
  if (pod.is_object()) {
    auto spec = pod.find("spec");
    if (spec != pod.end() && spec->is_object()) {
      auto it = spec->find("affinity");
      if (it != spec->end()) affinity = &*it;
    }
  }
  made += CheckAffinity(*affinity, node) ? 1 : 0;
  return made;
}

}  // namespace quillbay::driver::kubernetes

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quillbay::driver::kubernetes::RunReadersFuzzInput(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
