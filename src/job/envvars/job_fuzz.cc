// Fuzz target (libFuzzer) for the job description and its variable expansion, as the runner API
// delivers them: the input is a task configuration answer whose "job.config" is the description
// and whose "environment" holds the variables. The description is decoded and its containers'
// images and registry credentials are expanded as before a task starts; ECR is a fake that hands
// out fixed credentials, so nothing goes to the network. Every credential then names its
// registry. job_fuzz_corpus_test runs the seed corpus (testdata/job_fuzz_corpus) through this
// function in the ordinary test command.
//
//   cd src/job/envvars/testdata    # the dictionary and the seeds; NEW: for new inputs
//   ../../../../build-fuzz/src/job/envvars/job_fuzz -dict=job_fuzz.dict NEW job_fuzz_corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/clock.h"
#include "job/envvars/envvars.h"
#include "job/job.h"
#include "runner/messages.h"

namespace {

using quillbay::Result;
namespace job = quillbay::job;

// One for the process: its cache has a thread. What it gives depends only on the key, so a
// cached answer is the same as a fresh one.
job::ecr::Authenticator& FakeEcr() {
  static quillbay::SimulatedClock clock;
  static auto* authenticator = new job::ecr::Authenticator(
      {.clock = &clock,
       .fetch = [](const quillbay::Context&,
                   const job::ecr::AWSAuthConfig& key) -> Result<job::AuthConfig> {
         if (quillbay::Error err = key.Validate()) return err;
         job::AuthConfig auth;
         auth.username = "AWS";
         auth.password = quillbay::secret::String("ecr-token");
         auth.server_address = "https://123.dkr.ecr." + key.region + ".amazonaws.com";
         return auth;
       }});
  return *authenticator;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Result<quillbay::runner::TaskConfig> task = quillbay::runner::DecodeTaskConfig(in);
  if (!task || task->job_config.empty()) return 0;
  Result<job::Description> description = job::UnMarshal(task->job_config);
  if (!description) return 0;
  const job::envvars::Environment env{.secret = &task->secret_env, .built_in = &task->built_in_env};
  quillbay::Error err = job::envvars::Expand(quillbay::Context::Background(), FakeEcr(),
                                             description->containers, env);
  if (!err) {
    for (const job::ContainerConfig& c : description->containers) {
      if (c.auth && c.auth->server_address.empty()) std::abort();
    }
  }
  (void)job::Marshal(*description);
  return 0;
}
