// Downloads: the body of a GET goes to a sink chunk by chunk, never into memory as a whole. Used
// for task-agent binaries, which are written to disk and hashed as they arrive.
//
// A thin layer over Transport::Stream: redirects followed, a deadline for the whole request, and
// only a 2xx answer's body handed over. TLS rules are those of common/tls (TLS 1.2 at least, peer
// and host verified, the process-wide roots); proxies come from the environment. Cancelling the
// context ends the transfer at once, also in the middle of the body.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/httpclient/transport.h"
#include "common/sink.h"

namespace quillbay::httpclient {

struct DownloadOptions {
  Duration timeout = std::chrono::seconds(30);  // the whole request, body included; 0: none
  std::string user_agent;                       // empty: none
  // The transport to go through; its pool lets later downloads from a host reuse the
  // connection. Absent: a libcurl transport for this call alone, trusting ca_file (a PEM bundle;
  // empty: the roots of common/tls).
  std::shared_ptr<Transport> transport;
  std::string ca_file;
};

// GETs url and hands the body to sink. Success means the whole body arrived with a 2xx status.
// Errors: the context's own when it ends first; "unexpected status: <code> <reason>" (or
// "unexpected status: <code>" without a reason) for any other final status, whose body is not
// read; the sink's error; a transport failure (connect, TLS, timeout). Thread-safe.
Error Download(const Context& ctx, const std::string& url, Sink& sink,
               const DownloadOptions& options = {});

}  // namespace quillbay::httpclient
