// Connection tracing for the HTTP client: times the stages of getting a connection and of each
// request (pool wait, DNS, connect, TLS, request written, first byte), adds them to the attempt's
// span ("app.req.con_*", "app.req.wrote_request", "app.req.first_byte") and reports them as
// timings ("httpclient.con.{dns,new,tls,wait,idle}", "httpclient.req.{wrote,first_byte}").
// Give one to Config::tracer to switch it on; it is meant for debug-level runs.
#pragma once

#include <memory>

#include "common/context.h"
#include "common/httpclient/client.h"
#include "common/o11y/o11y.h"

namespace quillbay::httpclient {

class Metrics final : public Tracer {
 public:
  // Reports to the metrics client of the context's provider (kept alive by this object).
  static std::shared_ptr<Metrics> New(const Context& ctx);

  void Record(o11y::Span& span, std::string_view client_name, std::string_view route,
              const ConnectionTrace& trace) override;

 private:
  explicit Metrics(o11y::ProviderPtr provider) : provider_(std::move(provider)) {}
  o11y::MetricsProvider& client() const;

  o11y::ProviderPtr provider_;  // may be null: the no-op provider's metrics
};

}  // namespace quillbay::httpclient
