#include "common/httpclient/curl_internal.h"

namespace quillbay::httpclient::internal {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {
CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  try {
    (*static_cast<const TrustHook*>(user))(ssl_ctx);
    return CURLE_OK;
  } catch (...) {
    return CURLE_SSL_CERTPROBLEM;
  }
}
}  // namespace

void ApplyTLSOptions(CURL* easy, const std::string& ca_file, const TrustHook* hook) {
  // Certificates are always verified; TLS below 1.2 is refused.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file.c_str());
  if (hook == nullptr) return;
  // The hook's pool is the whole trust: libcurl must not insist on its own bundle, which a
  // minimal image may not have.
  if (ca_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, hook);
  // The hook edits the context's store; a cached store would be shared between contexts.
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
}

}  // namespace quillbay::httpclient::internal
