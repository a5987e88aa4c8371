#include "common/httpclient/download.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "common/httpclient/curl_internal.h"
#include "common/tls/tls.h"

namespace quillbay::httpclient {

namespace {

struct Transfer {
  CURL* easy = nullptr;
  const DownloadSink* sink = nullptr;
  std::string status_line;  // of the latest response ("404 Not Found")
  Error sink_error;
  bool bad_status = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const size_t space = line.find(' ');
    line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);  // HTTP/2: no reason
    t->status_line = std::string(line);
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    t->bad_status = true;
    return CURL_WRITEFUNC_ERROR;  // an error page is not a binary: stop here
  }
  if (Error err = (*t->sink)(std::string_view(data, size * count))) {
    t->sink_error = std::move(err);
    return CURL_WRITEFUNC_ERROR;
  }
  return size * count;
}

struct Handles {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  ~Handles() {
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

}  // namespace

Error Download(const Context& ctx, const std::string& url, const DownloadSink& sink,
               const DownloadOptions& options) {
  internal::EnsureCurlGlobalInit();
  if (Error err = ctx.Err()) return err;
  Handles h;
  if (h.easy == nullptr || h.multi == nullptr) return Error::New("cannot create a transfer");
  Transfer t;
  t.easy = h.easy;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* easy = h.easy;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  // Larger reads than the 16 KiB default: fewer callbacks on a fast link, still a fixed buffer.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(
      easy, CURLOPT_TIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count()));
  if (!options.user_agent.empty()) {
    curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  const tls::Options tls_options{.ca_file = options.ca_file};
  tls::ConfigureCurl(easy, &tls_options);

  CURLcode result = CURLE_OK;
  Error failed = internal::Drive(ctx, h.multi, easy, &result);
  if (failed) return failed;
  if (t.sink_error) return t.sink_error;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (t.bad_status || (result == CURLE_OK && (status < 200 || status > 299))) {
    return Errorf("unexpected status: {}",
                  t.status_line.empty() ? std::to_string(status) : t.status_line);
  }
  if (result != CURLE_OK) {
    return internal::CurlError(result, errbuf);
  }
  return Error();
}

}  // namespace quillbay::httpclient
