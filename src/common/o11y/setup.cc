/*
 * Turns the level into a sampling policy and builds the provider from it. Each level pairs a key
 * function, which maps an event's fields to a sampling key, with a rate table keyed by those same
 * strings. Load resolves the policy first, then chains standard error and an optional rotating
 * file into one writer. It builds the provider with a Prometheus registry, adds the global fields,
 * and returns the root context with a clean-up.
 */
#include "common/o11y/setup.h"

#include "common/o11y/escape.h"
#include "common/o11y/logfile.h"
#include "common/o11y/metrics.h"
#include "common/o11y/provider.h"

namespace quillbay::o11y {

namespace {

// WarnSampleKey and ErrorSampleKey return this key for events their level drops, so it must match
// the rate-table entry exactly.
constexpr std::string_view kSquelch = "squelch";

// "no work" and "no content" are the idle warnings thinned by sampling; any other warning is
// always written.
std::string WarningKey(const Fields& fields) {
  const std::string* w = fields.FindText("warning");
  // Callers check "error" before calling this, so a failed event that also carries an idle warning
  // is never thinned.
  if (w && (*w == "no content" || *w == "no work")) return *w;
  return std::string();
}

bool IsHttp(const std::string* type) {
  return type && (*type == "http_server" || *type == "http_client");
}

}  // namespace

// Builds "<name> <route> <status>" with one space between parts, appending a default Value for any
// missing part so both spaces stay. The name is read only for the two HTTP types; e.g. server
// "admin", route "/ready", status 200 gives "admin /ready 200", which matches the info and warn
// rate entries.
std::string HttpSampleKey(const Fields& fields) {
  const std::string* type = fields.FindText("meta.type");
  const Value* name = nullptr;
  if (type && *type == "http_server") name = fields.Find("http.server_name");
  if (type && *type == "http_client") name = fields.Find("http.client_name");
  std::string key;
  auto append = [&](const Value* v) { v ? v->AppendTo(key) : Value().AppendTo(key); };
  append(name);
  key += ' ';
  append(fields.Find("http.route"));
  key += ' ';
  append(fields.Find("http.status_code"));
  return key;
}

std::string InfoSampleKey(const Fields& fields) {
  // Order matters: an error outranks a warning, and a warning outranks the event type, so a failed
  // worker loop gets the empty key rather than "worker_loop".
  if (fields.Find("error")) return std::string();
  if (fields.Find("warning")) return WarningKey(fields);
  const std::string* type = fields.FindText("meta.type");
  if (type && *type == "worker_loop") return "worker_loop";
  if (IsHttp(type)) return HttpSampleKey(fields);
  return std::string();
}

std::string WarnSampleKey(const Fields& fields) {
  if (fields.Find("error")) return std::string();
  if (fields.Find("warning")) return WarningKey(fields);
  if (IsHttp(fields.FindText("meta.type"))) return HttpSampleKey(fields);
  // Events that are neither failures, warnings nor HTTP calls, such as plain logs and idle loops,
  // fall to the squelch rate at this level.
  return std::string(kSquelch);
}

std::string ErrorSampleKey(const Fields& fields) {
  return fields.Find("error") ? std::string() : std::string(kSquelch);
}

Result<SamplingPolicy> SamplingForLevel(std::string_view level) {
  constexpr uint32_t kSquelchRate = 4294967295u;  // keeps only trace ids whose CRC-32 is 0
  SamplingPolicy p;
  // Debug returns the default policy with sample false, so no key function or rates are set.
  if (level == "debug") return p;
  p.sample = true;
  if (level == "info") {
    p.key_func = InfoSampleKey;
    p.rates = {{"no work", 100},
               {"no content", 100},
               {"admin /ready 200", 100},
               {"admin /live 200", 100},
               {"worker_loop", 100}};
  } else if (level == "warn") {
    p.key_func = WarnSampleKey;
    p.rates = {{"no work", 100},
               {"no content", 100},
               {"admin /ready 200", 100},
               {"admin /live 200", 100},
               {std::string(kSquelch), kSquelchRate}};
  } else if (level == "error") {
    p.key_func = ErrorSampleKey;
    p.rates = {{std::string(kSquelch), kSquelchRate}};
  } else {
    return Errorf("unknown log level {}", Quote(level));
  }
  return p;
}

Result<O11yRuntime> O11ySettings::Load(std::string_view version, std::string_view mode,
                                       const LoadOptions& options) const {
  // The level is resolved before anything else, so an unknown level fails before any log file or
  // provider is created.
  auto sampling = SamplingForLevel(level);
  if (!sampling.ok()) return sampling.error();

  SinkPtr out = options.stderr_writer ? options.stderr_writer : StderrWriter();
  std::shared_ptr<RotatingFile> file;
  // Both empty and "-" mean no file; only otherwise is the writer wrapped in a tee.
  if (!this->file.empty() && this->file != "-") {
    LogFileOptions fo;
    fo.path = this->file;
    if (options.clock) fo.clock = options.clock;
    file = std::make_shared<RotatingFile>(std::move(fo));
    out = std::make_shared<TeeWriter>(std::move(out), file);
  }

  Config config;
  config.format = format;
  config.sample_traces = sampling->sample;
  config.sample_key_func = std::move(sampling->key_func);
  config.sample_rates = std::move(sampling->rates);
  config.writer = std::move(out);
  // The same registry goes into the provider config and the runtime, so /metrics reads what the
  // provider records.
  auto metrics = std::make_shared<PrometheusRegistry>();
  config.metrics = metrics;
  config.service_name = std::string(kServiceName);
  ProviderPtr provider = NewProvider(std::move(config));
  provider->AddGlobalField("service", std::string(kServiceName));
  provider->AddGlobalField("version", std::string(version));
  if (!mode.empty()) provider->AddGlobalField("mode", std::string(mode));

  O11yRuntime rt;
  rt.ctx = WithProvider(Context::Background(), provider);
  rt.metrics = std::move(metrics);
  // The lambda holds shared copies of the file and the provider, keeping both alive until clean-up
  // runs; file is null when no log file was set.
  rt.cleanup = [file, provider](const Context& ctx) {
    if (file) (void)file->Close();
    provider->Close(ctx);
  };
  return rt;
}

}  // namespace quillbay::o11y
