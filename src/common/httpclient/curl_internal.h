// What the libcurl handles of this module share: process-wide initialisation and driving one
// transfer under a context. (The TLS rules are common/tls's.)
#pragma once

#include <curl/curl.h>

#include <string>

#include "common/context.h"
#include "common/errors.h"

namespace quillbay::httpclient::internal {

// curl_global_init, once per process.
void EnsureCurlGlobalInit();

// Adds easy to multi and runs the transfer on the calling thread until it finishes, waking at
// once when ctx ends. Returns ctx's error or a multi-handle failure; the transfer's own result
// goes to *result. The caller removes easy from multi afterwards (which closes the connection
// of an unfinished transfer).
Error Drive(const Context& ctx, CURLM* multi, CURL* easy, CURLcode* result);

// The text of a failed transfer, with libcurl's detail from errbuf when it wrote one.
Error CurlError(CURLcode code, const char* errbuf);

}  // namespace quillbay::httpclient::internal
