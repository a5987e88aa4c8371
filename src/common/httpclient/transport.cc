#include "common/httpclient/transport.h"

#include "common/httpclient/client.h"

namespace quillbay::httpclient {

Error Transport::Stream(const Context& ctx, const TransportRequest& req,
                        const StreamOptions& options, const HeadHandler& on_head) {
  Result<TransportResponse> response = RoundTrip(ctx, req, options.trace);
  if (!response.ok()) return response.error();
  ResponseHead head{response->status, std::string(StatusText(response->status)),
                    std::move(response->headers)};
  Result<Sink*> sink = on_head(head);
  if (!sink.ok()) return sink.error();
  if (*sink == nullptr || response->body.empty()) return Error();
  return (*sink)->Write(response->body);
}

}  // namespace quillbay::httpclient
