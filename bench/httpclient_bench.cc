// Client CPU per call on a reused loopback HTTPS connection (the server runs in another
// process, so the process CPU time measured here is the client's: request building, TLS,
// libcurl, span and metric, JSON decoding). Target: under 200 us per call.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "common/httpclient/client.h"
#include "common/httpclient/json.h"
#include "common/httpclient/test_server.h"

namespace quillbay::httpclient {
namespace {

void BM_CallOnReusedConnection(benchmark::State& state) {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  testing::TestServer server;
  Config config;
  config.name = "bench";
  config.base_url = server.BaseURL();
  config.ca_file = server.CAFile();
  config.auth_token = secret::String("token");
  auto client = New(config);
  const Context ctx = Context::Background();
  if (Error err = client->Call(ctx, NewRequest("GET", "/warm-up"))) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  const nlohmann::json body = {{"step", "Task lifecycle"}, {"output", "line of output\n"}};
  for (auto _ : state) {
    nlohmann::json answer;
    Error err = client->Call(
        ctx, NewRequest("POST", "/api/v2/step/output", Body(body), JSONDecoder(&answer)));
    if (err) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.counters["connections"] = server.Connections();
}
BENCHMARK(BM_CallOnReusedConnection)->MeasureProcessCPUTime()->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace quillbay::httpclient

BENCHMARK_MAIN();
