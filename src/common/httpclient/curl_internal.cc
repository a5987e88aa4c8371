#include "common/httpclient/curl_internal.h"

#include <memory>
#include <mutex>

namespace quillbay::httpclient::internal {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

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

}  // namespace

Error Drive(const Context& ctx, CURLM* multi, CURL* easy, CURLcode* result) {
  auto waker = std::make_shared<Waker>();
  waker->multi = multi;
  AfterFuncHandle wake_handle = ctx.AfterFunc([waker] { waker->Wake(); });
  curl_multi_add_handle(multi, easy);
  Error failed;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        *result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (mc == CURLM_OK) {
      if (Error err = ctx.Err()) {
        failed = err;
        break;
      }
      // The timeout is only a safety net: libcurl's own timers and the waker end the poll.
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (mc != CURLM_OK) {
      failed = Error::New(curl_multi_strerror(mc));
      break;
    }
    if (Error err = ctx.Err()) {
      failed = err;
      break;
    }
  }
  waker->Disarm();
  wake_handle.Stop();
  return failed;
}

Error CurlError(CURLcode code, const char* errbuf) {
  if (errbuf != nullptr && errbuf[0] != '\0') {
    return Errorf("{}: {}", curl_easy_strerror(code), errbuf);
  }
  return Error::New(curl_easy_strerror(code));
}

}  // namespace quillbay::httpclient::internal
