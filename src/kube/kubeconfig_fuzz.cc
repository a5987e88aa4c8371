// Fuzz target (libFuzzer) for kubeconfig files. The input is the file's text; the files it names
// are read through KubeconfigOptions::read_file, never from the disk: those under /fuzz/ hold a
// short token, the others do not exist. Loading never runs an exec plugin (only a credential
// request would), and this target never asks for credentials. A config that loads has a server
// and a credential source. kubeconfig_fuzz_corpus_test runs the seed corpus
// (testdata/kubeconfig_fuzz_corpus) through this function in the ordinary test command.
//
//   cd src/kube/testdata    # the dictionary and the seeds; NEW: a directory for new inputs
//   F=../../../build-fuzz/src/kube/kube_kubeconfig_fuzz
//   $F -dict=kubeconfig_fuzz.dict NEW kubeconfig_fuzz_corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kube/rest_config.h"

namespace {

using quillbay::Context;
using quillbay::Error;
using quillbay::Result;

constexpr char kPath[] = "/fuzz/config";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  quillbay::k8s::KubeconfigOptions options;
  options.read_file = [&](const std::string& path) -> Result<std::string> {
    if (path == kPath) return text;
    if (path.rfind("/fuzz/", 0) == 0) return std::string("fuzz-token\n");
    return quillbay::Errorf("open {}: no such file or directory", path);
  };
  options.exec = [](const Context&, const std::vector<std::string>&,
                    const std::map<std::string, std::string>&) -> Result<std::string> {
    std::abort();  // loading must not run a plugin
  };
  Result<quillbay::k8s::RestConfig> config = quillbay::k8s::LoadKubeconfig(kPath, options);
  if (!config) {
    if (config.error().Message().empty()) std::abort();
    return 0;
  }
  if (config->host.empty() || config->host.back() == '/' || config->credentials == nullptr) {
    std::abort();
  }
  return 0;
}
