// The transport under every HTTP call: sends one request and returns the whole answer
// (RoundTrip, for API calls), or streams it (Stream: the head first, then the body chunk by chunk
// to a sink, for downloads to disk; StartStream: the same without a waiting caller, for
// long-lived watches).
//
// The real transports are libcurl: one with a per-client connection pool whose calls run on
// their callers' threads, and one whose transfers all run on a thread of its own; tests of
// modules above them substitute their own. Transports are shared by concurrent calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/sink.h"
#include "common/tls/tls.h"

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

// The status line and headers of a response, known before its body.
struct ResponseHead {
  int status = 0;
  std::string reason;  // "Not Found"; empty when the server sent none (HTTP/2)
  Headers headers;
};

// Chooses where a streamed body goes once the head of the final response is known: a sink (the
// caller's; it must live until Stream returns), null to discard the body, or an error, which
// ends the exchange at once without reading the body and becomes Stream's result.
using HeadHandler = std::function<Result<Sink*>(const ResponseHead& head)>;

struct StreamOptions {
  Duration timeout{0};               // the whole exchange, body included; 0: none
  bool follow_redirects = false;     // at most 10, to http and https addresses only
  size_t read_size = 0;              // largest chunk read at once; 0: the transport's (16 KiB)
  ConnectionTrace* trace = nullptr;  // receives the connection timings when not null
};

// How an asynchronous stream goes on after a handler ran.
enum class BodyAction {
  kContinue,
  kPause,  // hold the rest of the body (and its end) back until Resume
};

// The handlers of an asynchronous stream (Transport::StartStream). They run one at a time and in
// order (the head, pieces of the body, resumes, the end) on a thread of the transport's, and
// must be short and must not block.
struct StreamHandlers {
  // The head of the final response. An error ends the exchange with it, without the body.
  std::function<Error(const ResponseHead&)> on_head;
  // A piece of the body, taken whatever the action. An error ends the exchange with it.
  std::function<Result<BodyAction>(std::string_view)> on_body;
  // After Resume of a paused stream: kContinue lets the body, or its end, go on; kPause keeps it
  // held back until the next Resume. An error ends the exchange with it.
  std::function<Result<BodyAction>()> on_resume;
  // Once, last: success when the whole body was handed over, else why the exchange ended (a
  // transport failure, a handler's error, Canceled() after Cancel). A stream paused when its body
  // ended ends once resumed.
  std::function<void(Error)> on_end;
};

// A stream started by Transport::StartStream. Destroying it cancels it and waits for on_end.
class AsyncStream {
 public:
  virtual ~AsyncStream() = default;
  // Asks a paused stream to go on (on_resume decides). Thread-safe; never blocks.
  virtual void Resume() = 0;
  // Ends the exchange; on_end follows at once unless it ran already. Thread-safe; never blocks.
  virtual void Cancel() = 0;
  // Returns once on_end has returned. Never from a handler.
  virtual void Wait() = 0;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends req and reads the whole answer. Returns the context's error when ctx ends first
  // (promptly, also mid-transfer), or the transport failure (connect, TLS, protocol). trace,
  // when not null, receives the connection timings.
  virtual Result<TransportResponse> RoundTrip(const Context& ctx, const TransportRequest& req,
                                              ConnectionTrace* trace) = 0;

  // Sends req and streams the answer: the head of the final response to on_head, then the body
  // in arrival order, chunk by chunk, to the sink on_head chose; both run on the calling thread.
  // Success: the whole body was delivered. Errors: on_head's or the sink's (the transfer stops at
  // once; the libcurl transport also turns what either throws into an error); ctx's when ctx ends
  // first (promptly, also while a body trickles for minutes); a transport failure (connect, TLS,
  // protocol, options.timeout). No deadline applies but ctx's and options.timeout. The connection
  // comes from the pool and goes back to it when the body was read to its end; a long body holds it
  // meanwhile.
  //
  // This default reads the whole answer through RoundTrip and then hands it over in one chunk,
  // ignoring the options but trace: enough for fakes that script whole answers. Real transports
  // stream.
  virtual Error Stream(const Context& ctx, const TransportRequest& req,
                       const StreamOptions& options, const HeadHandler& on_head);

  // Starts req (copied) and hands its answer to handlers as it arrives; the transport must
  // outlive the stream. This default runs Stream on a thread of the stream's own, on which the
  // handlers run, and holds that thread while the stream is paused. Transports with a thread of
  // their own for every transfer run the handlers there, so that a stream costs no thread.
  virtual std::unique_ptr<AsyncStream> StartStream(const TransportRequest& req,
                                                   const StreamOptions& options,
                                                   StreamHandlers handlers);

  // Closes the pooled connections nobody is using. Thread-safe.
  virtual void CloseIdleConnections() = 0;
};

struct CurlTransportOptions {
  int max_connections_per_host = 10;  // open connections (busy or idle) per host
  int max_idle_per_host = 0;          // idle connections kept per host (oldest closed); 0: all
  std::string ca_file;  // PEM bundle whose roots alone are trusted; empty: those of common/tls
  // The rest of the TLS set-up (CA data, client certificate, insecure mode); tls.ca_file is
  // replaced by ca_file when that is set. Check it with tls::CheckOptions first: a transport
  // with unusable options fails every https call.
  tls::Options tls;
};

// The libcurl transport. Cannot fail.
std::shared_ptr<Transport> NewCurlTransport(CurlTransportOptions options);

// The libcurl transport whose transfers all run on one thread of its own through one
// connection cache: a transfer, a long-lived stream included, costs no thread, and transfers to
// a server that speaks HTTP/2 share one connection. Handlers and sinks run on that thread
// (Stream's too), so they must not block. max_connections_per_host does not apply. Cannot fail.
std::shared_ptr<Transport> NewLoopTransport(CurlTransportOptions options);

}  // namespace quillbay::httpclient
