// Fuzz target (libFuzzer) for the task pod config file, which the runner's operator writes: the
// input is the whole file (YAML or JSON). A config that reads must hold what the driver relies on:
// every pod template has a "metadata.labels" map and at least one container, and it can be
// written out as JSON.
// pod_template_fuzz_corpus_test runs the seed corpus (testdata/pod_template_fuzz_corpus) through
// this function in the ordinary test command.
//
//   cd src/kube/testdata    # the dictionary and the seeds; NEW: a directory for new inputs
//   F=../../../build-fuzz/src/kube/kube_pod_template_fuzz
//   $F -dict=pod_template_fuzz.dict NEW pod_template_fuzz_corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "kube/pod_template.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  quillbay::Result<quillbay::k8s::TaskPodConfig> config = quillbay::k8s::ReadTaskPodConfig(in);
  if (!config) {
    if (config.error().Message().empty()) std::abort();
    return 0;
  }
  (void)config->Validate();
  for (const auto& [name, rc] : config->resource_classes) {
    const nlohmann::json& pod = rc.pod_template;
    if (!pod.is_object() || !pod["metadata"]["labels"].is_object()) std::abort();
    const nlohmann::json& containers = pod["spec"]["containers"];
    if (!containers.is_array() || containers.empty()) std::abort();
    (void)pod.dump();  // as the settings display and the pod request do; throws on bad UTF-8
  }
  return 0;
}
