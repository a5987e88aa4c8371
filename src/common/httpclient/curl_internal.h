// What the libcurl handles of this module share: process-wide initialisation, setting up a
// request and reading its answer's head, driving one transfer under a context, and the
// connection timings. (The TLS rules are common/tls's.)
#pragma once

#include <curl/curl.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/httpclient/transport.h"

namespace quillbay::httpclient::internal {

// One exchange as libcurl's callbacks see it: the head of the latest response, handed to
// on_head once it is the final one, then the body to on_body. Either handler's error ends the
// transfer at once and stays in `stopped`.
struct Exchange {
  bool follow_redirects = false;
  std::function<Error(const ResponseHead&)> on_head;
  std::function<Error(std::string_view)> on_body;
  ResponseHead head;       // of the latest response
  bool head_done = false;  // head went to on_head
  Error stopped;

  // Hands the head over, once. False when the handler refused it.
  bool DeliverHead() {
    if (head_done) return stopped.ok();
    head_done = true;
    stopped = Guarded([&] { return on_head(head); });
    return stopped.ok();
  }
  // Hands a piece of the body over. False when the handler failed.
  bool DeliverBody(std::string_view data) {
    stopped = Guarded([&] { return on_body(data); });
    return stopped.ok();
  }

  // The caller's code runs inside libcurl's C callbacks, which an exception must not cross.
  template <typename Fn>
  static Error Guarded(Fn fn) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return Errorf("stream handler threw: {}", e.what());
    } catch (...) {
      return Error::New("stream handler threw");
    }
  }
};

// libcurl's header and write callbacks for an Exchange (their user data).
size_t OnHeader(char* data, size_t size, size_t count, void* exchange);
size_t OnBody(char* data, size_t size, size_t count, void* exchange);

// Error: a header name or value that would break the request's framing.
Error CheckHeaders(const TransportRequest& req);

// Sets up easy (fresh or reset) for req: URL, method and body (req must outlive the transfer),
// headers, options, the TLS rules of tls (which must outlive it too), errbuf and the exchange's
// callbacks. Gives the header list, which the caller frees after the transfer. req's headers
// must have passed CheckHeaders.
curl_slist* SetUpRequest(CURL* easy, const TransportRequest& req, const StreamOptions& options,
                         const tls::Options* tls, char* errbuf, Exchange* exchange);

// The timings of the transfer easy just made, into trace. wait is the time spent getting the
// connection outside libcurl (a pool); was_idle and idle_time tell how the pool had it.
void FillTrace(CURL* easy, const std::string& host_port, Duration wait, bool was_idle,
               Duration idle_time, ConnectionTrace* trace);

// Where a URL goes: "https://api:443" (the pool key) and "api:443"; is_name when the host is a
// name rather than an address. Error: a URL that libcurl cannot parse.
struct HostPort {
  std::string key;
  std::string host_port;
  bool is_name = false;
};
Result<HostPort> ParseHostPort(const std::string& url);

// curl_global_init, once per process.
void EnsureCurlGlobalInit();

// Adds easy to multi and runs the transfer on the calling thread until it finishes, waking at
// once when ctx ends. Returns ctx's error or a multi-handle failure; the transfer's own result
// goes to *result. The caller removes easy from multi afterwards (which closes the connection
// of an unfinished transfer).
Error Drive(const Context& ctx, CURLM* multi, CURL* easy, CURLcode* result);

// The text of a failed transfer, with libcurl's detail from errbuf when it wrote one.
Error CurlError(CURLcode code, const char* errbuf);

// RoundTrip of a streaming transport: its Stream with a sink that keeps the whole body.
Result<TransportResponse> RoundTripByStream(Transport& transport, const Context& ctx,
                                            const TransportRequest& req, ConnectionTrace* trace);

}  // namespace quillbay::httpclient::internal
