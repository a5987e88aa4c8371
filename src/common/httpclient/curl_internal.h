// What every libcurl handle of this module shares: process-wide initialisation, the TLS rules,
// and the wake-up of a transfer whose context ended.
#pragma once

#include <curl/curl.h>

#include <mutex>
#include <string>

#include "common/httpclient/tls.h"

namespace quillbay::httpclient::internal {

// curl_global_init, once per process.
void EnsureCurlGlobalInit();

// TLS 1.2 minimum, verification on, the CA bundle when given, and the trust hook. hook must stay
// alive until the transfer ends; null means libcurl's default store (or ca_file).
void ApplyTLSOptions(CURL* easy, const std::string& ca_file, const TrustHook* hook);

// What a context's AfterFunc touches: it may run after the transfer ended, so it owns this and
// finds the multi handle only while the transfer runs.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu; null once the transfer is over

  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Disarm() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

}  // namespace quillbay::httpclient::internal
