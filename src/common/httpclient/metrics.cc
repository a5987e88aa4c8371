/*
 * Records how one request attempt got its connection and how long each stage took. Each stage
 * becomes a field on the attempt's span and a millisecond timing. A reused connection reports how
 * long it sat idle. A new connection reports its connect time, and its DNS and TLS times when
 * those stages took place. Every attempt then reports the four connection flags and the wait,
 * request-written and first-byte timings. Tags always name the client and route, and most timings
 * add the host.
 */
#include "common/httpclient/metrics.h"

#include <chrono>

namespace quillbay::httpclient {
namespace {

using namespace std::chrono_literals;

// A reused connection that took longer than this to get was "delayed".
constexpr Duration kDelayedAfter = 10ms;

// Truncates to whole milliseconds before converting, so 1.9 ms is reported as 1.0.
double Millis(Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Spells a flag the same way for span fields and for tags.
const char* Text(bool b) { return b ? "true" : "false"; }

}  // namespace

// The constructor is private, so New calls new directly instead of std::make_shared.
std::shared_ptr<Metrics> Metrics::New(const Context& ctx) {
  return std::shared_ptr<Metrics>(new Metrics(o11y::GetProvider(ctx)));
}

o11y::MetricsProvider& Metrics::client() const {
  // With no provider the timings go to the no-op provider, so Record works either way.
  return provider_ ? provider_->MetricsProvider() : o11y::NoopProvider().MetricsProvider();
}

void Metrics::Record(o11y::Span& span, std::string_view client_name, std::string_view route,
                     const ConnectionTrace& trace) {
  o11y::MetricsProvider& metrics = client();
  // Only the idle, wrote and first_byte timings use the bare client and route tags; the others use
  // tags, which adds the host.
  const std::vector<std::string> common = {fmt::format("client:{}", client_name),
                                           fmt::format("route:{}", route)};
  std::vector<std::string> tags = common;
  tags.push_back("host:" + trace.host);

  // The flags describe exclusive cases. A new connection leaves all four false. A reused idle one
  // sets reused and idle. A reused busy one sets reused and starved.
  bool reused = false, starved = false, idle = false, delayed = false;
  Duration wait = trace.wait;
  if (trace.reused) {
    reused = true;
    // Strictly greater: a wait of exactly 10 ms is not delayed, and 12 ms is.
    delayed = wait > kDelayedAfter;
    if (trace.was_idle) {
      idle = true;
      (void)metrics.TimeInMilliseconds("httpclient.con.idle", Millis(trace.idle_time), common, 1);
    } else {
      starved = true;
    }
  } else {
    (void)metrics.TimeInMilliseconds("httpclient.con.new", Millis(trace.dial), tags, 1);
    // Connect, DNS and TLS fields appear on the span only for new connections.
    span.AddField("req.con_new", trace.dial);
    if (trace.dns_lookup) {
      std::vector<std::string> dns_tags = tags;
      // libcurl does not tell how many addresses a lookup found, only that one was used; a
      // failed lookup never yields a connection, so it does not get here.
      dns_tags.push_back("adresses:1");
      dns_tags.push_back("coalesced:false");
      dns_tags.push_back("error:false");
      (void)metrics.TimeInMilliseconds("httpclient.con.dns", Millis(trace.dns), dns_tags, 1);
      span.AddField("req.con_dns", trace.dns);
    }
    if (trace.tls) {
      (void)metrics.TimeInMilliseconds("httpclient.con.tls", Millis(trace.tls_handshake), tags, 1);
      span.AddField("req.con_tls", trace.tls_handshake);
    }
  }
  // The flags are appended to tags after the new/dns/tls timings were sent, so only
  // httpclient.con.wait carries them.
  for (const auto& [flag, value] : {std::pair{"reused", reused}, std::pair{"starved", starved},
                                    std::pair{"idle", idle}, std::pair{"delayed", delayed}}) {
    span.AddField(fmt::format("req.con_{}", flag), Text(value));
    tags.push_back(fmt::format("{}:{}", flag, Text(value)));
  }
  span.AddField("req.con_wait", wait);
  (void)metrics.TimeInMilliseconds("httpclient.con.wait", Millis(wait), tags, 1);

  span.AddField("req.wrote_request", trace.wrote_request);
  (void)metrics.TimeInMilliseconds("httpclient.req.wrote", Millis(trace.wrote_request), common, 1);
  (void)metrics.TimeInMilliseconds("httpclient.req.first_byte", Millis(trace.first_byte), common,
                                   1);
  span.AddField("req.first_byte", trace.first_byte);
}

}  // namespace quillbay::httpclient
