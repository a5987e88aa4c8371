// What every libcurl handle of this module shares: process-wide initialisation, the TLS rules,
// and driving one transfer under a context.
#pragma once

#include <curl/curl.h>

#include <string>

#include "common/context.h"
#include "common/errors.h"
#include "common/httpclient/tls.h"

namespace quillbay::httpclient::internal {

// curl_global_init, once per process.
void EnsureCurlGlobalInit();

// TLS 1.2 minimum, verification on, the CA bundle when given, and the trust hook. hook must stay
// alive until the transfer ends; null means libcurl's default store (or ca_file).
void ApplyTLSOptions(CURL* easy, const std::string& ca_file, const TrustHook* hook);

// Adds easy to multi and runs the transfer on the calling thread until it finishes, waking at
// once when ctx ends. Returns ctx's error or a multi-handle failure; the transfer's own result
// goes to *result. The caller removes easy from multi afterwards (which closes the connection
// of an unfinished transfer).
Error Drive(const Context& ctx, CURLM* multi, CURL* easy, CURLcode* result);

// The text of a failed transfer, with libcurl's detail from errbuf when it wrote one.
Error CurlError(CURLcode code, const char* errbuf);

}  // namespace quillbay::httpclient::internal
