#include "common/httpclient/download.h"

namespace quillbay::httpclient {

namespace {
// Larger reads than the 16 KiB default: fewer callbacks on a fast link, still a fixed buffer.
constexpr size_t kReadSize = 128 * 1024;
}  // namespace

Error Download(const Context& ctx, const std::string& url, Sink& sink,
               const DownloadOptions& options) {
  if (Error err = ctx.Err()) return err;
  std::shared_ptr<Transport> transport = options.transport;
  if (!transport) transport = NewCurlTransport({.ca_file = options.ca_file});
  TransportRequest req{.method = "GET", .url = url};
  req.headers.emplace_back("Accept", "*/*");  // a binary, whatever type the server labels it
  if (!options.user_agent.empty()) req.headers.emplace_back("User-Agent", options.user_agent);
  const StreamOptions stream{
      .timeout = options.timeout, .follow_redirects = true, .read_size = kReadSize};
  return transport->Stream(ctx, req, stream, [&](const ResponseHead& head) -> Result<Sink*> {
    // An error page is not a binary: stop before its body.
    if (head.status < 200 || head.status > 299) {
      if (head.reason.empty()) return Errorf("unexpected status: {}", head.status);
      return Errorf("unexpected status: {} {}", head.status, head.reason);
    }
    return &sink;
  });
}

}  // namespace quillbay::httpclient
