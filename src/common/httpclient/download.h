// Streaming downloads: the body of a GET goes to a sink chunk by chunk, never into memory as a
// whole. Used for task-agent binaries, which are written to disk and hashed as they arrive.
//
// Same TLS rules as the transport (those of common/tls: TLS 1.2 at least, peer and host
// verified, the process-wide roots); proxies from the environment; redirects followed. Cancelling
// the context ends the transfer at once, also in the middle of the body.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"

namespace quillbay::httpclient {

struct DownloadOptions {
  std::string ca_file;                          // PEM bundle to trust; empty: default trust
  Duration timeout = std::chrono::seconds(30);  // the whole request, body included
  std::string user_agent;                       // empty: none
};

// Receives the body in arrival order. An error stops the transfer and is Download's result.
using DownloadSink = std::function<Error(std::string_view chunk)>;

// GETs url and hands the body to sink. Success means the whole body arrived with a 2xx status.
// Errors: the context's own when it ends first; "unexpected status: <code> <reason>" for any
// other final status (the body is then not handed over); the sink's error; a transport failure
// (connect, TLS, timeout). Thread-safe; each call uses a connection of its own.
Error Download(const Context& ctx, const std::string& url, const DownloadSink& sink,
               const DownloadOptions& options = {});

}  // namespace quillbay::httpclient
