// The transport under the HTTP client: sends one request and returns the whole answer.
//
// The real transport is libcurl with a per-client connection pool; tests of modules above the
// client can substitute their own. Transports are shared by concurrent calls.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"

namespace quillbay::httpclient {

// Response headers by canonical name ("Content-Type"); repeated headers joined with ", ".
using Headers = std::map<std::string, std::string>;

struct TransportRequest {
  std::string method;
  std::string url;                                           // absolute
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
};

struct TransportResponse {
  int status = 0;
  Headers headers;
  std::string body;  // always read to its end, so the connection goes back to the pool
};

// How one request got its connection and how long each stage took. Filled by the transport
// only when asked for (tracing costs a few clock reads and getinfo calls).
struct ConnectionTrace {
  std::string host;         // "host:port" the connection is for
  bool reused = false;      // an already open connection carried the request
  bool was_idle = false;    // reused, and it sat idle in the pool when asked for
  Duration idle_time{0};    // how long it sat idle (when was_idle)
  Duration wait{0};         // from asking for a connection to having one
  bool dns_lookup = false;  // a name was resolved (not an address literal, not cached)
  Duration dns{0};          // name resolution
  Duration dial{0};         // TCP connect (to the host or the proxy)
  bool tls = false;         // a TLS handshake took place
  Duration tls_handshake{0};
  Duration wrote_request{0};  // from having the connection to the request written
  Duration first_byte{0};     // from the request written to the first response byte
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends req and reads the whole answer. Returns the context's error when ctx ends first
  // (promptly, also mid-transfer), or the transport failure (connect, TLS, protocol). trace,
  // when not null, receives the connection timings.
  virtual Result<TransportResponse> RoundTrip(const Context& ctx, const TransportRequest& req,
                                              ConnectionTrace* trace) = 0;
  // Closes the pooled connections nobody is using. Thread-safe.
  virtual void CloseIdleConnections() = 0;
};

struct CurlTransportOptions {
  int max_connections_per_host = 10;  // open connections (busy or idle) per host
  std::string ca_file;  // PEM bundle whose roots alone are trusted; empty: those of common/tls
};

// The libcurl transport. Cannot fail.
std::shared_ptr<Transport> NewCurlTransport(CurlTransportOptions options);

}  // namespace quillbay::httpclient
