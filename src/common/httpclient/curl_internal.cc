#include "common/httpclient/curl_internal.h"

#include <mutex>

#include "common/wakeup.h"

namespace quillbay::httpclient::internal {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {}  // namespace

Error Drive(const Context& ctx, CURLM* multi, CURL* easy, CURLcode* result) {
  // Disarmed before returning: the multi handle is the caller's to reuse or free after.
  OnContextEnd waker(ctx, [multi] { curl_multi_wakeup(multi); });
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
      // The timeout is only a safety net: libcurl's own timers and the waker end the poll. It is
      // long because a watch idles here for hours: a wake-up a second per open stream was most
      // of the runner's idle CPU.
      mc = curl_multi_poll(multi, nullptr, 0, 60000, nullptr);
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
  waker.Disarm();
  return failed;
}

Error CurlError(CURLcode code, const char* errbuf) {
  if (errbuf != nullptr && errbuf[0] != '\0') {
    return Errorf("{}: {}", curl_easy_strerror(code), errbuf);
  }
  return Error::New(curl_easy_strerror(code));
}

}  // namespace quillbay::httpclient::internal
