/*
 * Holds the libcurl plumbing behind the transport: header and body callbacks that fill an
 * Exchange, request setup on an easy handle, timing extraction, URL host and port parsing, and a
 * loop that runs one transfer on a multi handle. SetUpRequest registers OnHeader and OnBody with
 * the Exchange as their user data. Drive then runs the transfer, during which OnHeader builds the
 * ResponseHead and hands over the final one through DeliverHead, and OnBody passes each body chunk
 * on. After the transfer, FillTrace turns libcurl's timing offsets into a ConnectionTrace.
 * RoundTripByStream gathers a streamed response into one TransportResponse.
 */
#include "common/httpclient/curl_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "common/o11y/o11y.h"
#include "common/tls/tls.h"
#include "common/wakeup.h"

namespace quillbay::httpclient::internal {

void EnsureCurlGlobalInit() {
  static std::once_flag once;
  // call_once makes the global init run a single time however many threads reach here first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// "HTTP/1.1 404 Not Found", "HTTP/2 200 ".
void ParseStatusLine(std::string_view line, ResponseHead& head) {
  // Skips the protocol word, reads at most three digits as the status and keeps the trimmed rest
  // as the reason. "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; "HTTP/2 200 " gives 200 and
  // "". A line with no space gives status 0 and an empty reason.
  const size_t space = line.find(' ');
  line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  int status = 0;
  size_t digits = 0;
  for (; digits < line.size() && digits < 3 && line[digits] >= '0' && line[digits] <= '9';
       ++digits) {
    status = status * 10 + (line[digits] - '0');
  }
  line.remove_prefix(digits);
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  head.status = status;
  head.reason = std::string(line);
}

Duration Micros(curl_off_t us) { return std::chrono::microseconds(us); }

}  // namespace

// libcurl calls this once per header line, including the status line and the blank line that ends
// the head. Returning anything other than n aborts the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // Once a head has been delivered, any further header lines are ignored.
  if (x->head_done) return n;  // trailers behind a chunked body
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // Each status line starts a fresh head, so headers of an earlier interim or redirect response
    // do not carry over.
    x->head = ResponseHead{};  // a new response (after 100 Continue or a redirect)
    ParseStatusLine(line, x->head);
    return n;
  }
  if (line.empty()) {
    // The end of a head. An interim answer (1xx), or a redirect that libcurl may follow, has
    // another response behind it; its head waits for a body byte or the end of the transfer.
    const int status = x->head.status;
    // 100 is not final. 302 is not final when redirects are followed, but it is final when they
    // are not. 200 is final. Returning 0 when DeliverHead fails aborts the transfer.
    const bool final = status >= 200 && !(x->follow_redirects && status >= 300 && status < 400);
    if (final && !x->DeliverHead()) return 0;
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = o11y::CanonicalHeaderKey(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  // A repeated header is joined to the first: "Vary: a" then "Vary: b" gives "a, b" under the
  // canonical key.
  auto [it, inserted] = x->head.headers.emplace(std::move(name), std::string(value));
  if (!inserted) it->second.append(", ").append(value);
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const size_t n = size * count;
  // DeliverHead is called before every chunk, so a head that OnHeader held back is handed over
  // before the first body byte. Any failure returns CURL_WRITEFUNC_ERROR, which aborts the
  // transfer.
  if (!x->DeliverHead() || !x->DeliverBody(std::string_view(data, n))) {
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

Error CheckHeaders(const TransportRequest& req) {
  for (const auto& [name, value] : req.headers) {
    // CR or LF in a name or value, or a colon in a name, would split or change the header lines
    // built in SetUpRequest. The error names the header only up to its first CR or LF.
    if (name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return Errorf("invalid header field \"{}\"", name.substr(0, name.find_first_of("\r\n")));
    }
  }
  return Error();
}

// The caller owns the returned list and must keep it, errbuf, exchange and req's strings alive
// until the transfer ends, since libcurl keeps the pointers.
curl_slist* SetUpRequest(CURL* easy, const TransportRequest& req, const StreamOptions& options,
                         const tls::Options* tls, char* errbuf, Exchange* exchange) {
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  // Only http and https are allowed; followed redirects are capped at 10 hops and limited to the
  // same two schemes.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // The timeout is cut to whole milliseconds but kept at least 1, so 500us becomes 1ms rather than
  // 0, which libcurl would read as no timeout.
  if (options.timeout > Duration(0)) {
    curl_easy_setopt(
        easy, CURLOPT_TIMEOUT_MS,
        static_cast<long>(std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout).count())));
  }
  if (options.read_size > 0) {
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(options.read_size));
  }
  // Keeps libcurl from using signals for timeouts, which matters with many threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, exchange);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, exchange);
  // Keeps a proxy's CONNECT reply out of OnHeader, so only the server's response is parsed.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // Proxies come from the environment (https_proxy/HTTPS_PROXY, no_proxy/NO_PROXY), libcurl's
  // default.
  tls::ConfigureCurl(easy, tls);

  bool has_accept = false;
  bool has_content_type = false;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    has_accept |= strcasecmp(name.c_str(), "Accept") == 0;
    has_content_type |= strcasecmp(name.c_str(), "Content-Type") == 0;
    // libcurl reads "Name:" as a removal, so an empty value must be sent in the "Name;" form.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // No headers of libcurl's own: no default Accept, form Content-Type or Expect.
  headers = curl_slist_append(headers, "Expect:");
  if (!has_accept) headers = curl_slist_append(headers, "Accept:");
  if (req.body && !has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  // POST, PUT and PATCH always send a body, which is empty when none was given.
  const bool sends_body =
      req.body.has_value() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // libcurl keeps the pointer: it must stay valid until the transfer ends.
    static const char kEmpty[] = "";
    const char* data = req.body ? req.body->data() : kEmpty;
    const size_t size = req.body ? req.body->size() : 0;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
    // POSTFIELDS would make the method POST; the custom method keeps the body but changes the
    // method word, for example to PUT.
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    // HTTPGET resets the handle to a bodyless request; other bodyless methods such as DELETE only
    // change the method word.
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return headers;
}

// libcurl reports each time as a microsecond offset from the start of the transfer. Example:
// lookup 2000, connect 5000 and appconnect 20000 give dns 2ms, dial 3ms and TLS 15ms. The
// connection is ready at 20000, so wait becomes wait + 20ms - 3ms.
void FillTrace(CURL* easy, const std::string& host_port, Duration wait, bool was_idle,
               Duration idle_time, ConnectionTrace* trace) {
  curl_off_t lookup = 0, connect = 0, appconnect = 0, pretransfer = 0, starttransfer = 0;
  long connects = 0;
  curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appconnect);
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &starttransfer);
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  trace->host = host_port;
  // No new connection during the transfer means a pooled one was reused.
  trace->reused = connects == 0;
  curl_off_t connected = 0;  // offset at which the connection was ready
  if (trace->reused) {
    trace->dns_lookup = false;
    trace->was_idle = was_idle;
    trace->idle_time = was_idle ? idle_time : Duration(0);
    trace->wait = wait;
  } else {
    trace->dns = Micros(lookup);
    trace->dial = Micros(connect - lookup);
    trace->tls = appconnect > 0;
    trace->tls_handshake = trace->tls ? Micros(appconnect - connect) : Duration(0);
    connected = trace->tls ? appconnect : connect;
    // Like the time to get a connection less the dial: pool wait, lookup and handshake.
    trace->wait = wait + Micros(connected) - trace->dial;
  }
  // A small request goes out in one send right after "pretransfer".
  trace->wrote_request = Micros(std::max<curl_off_t>(pretransfer - connected, 0));
  trace->first_byte = starttransfer > 0
                          ? Micros(std::max<curl_off_t>(starttransfer - pretransfer, 0))
                          : Duration(0);
}

Result<HostPort> ParseHostPort(const std::string& url_text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, url_text.c_str(), 0); rc != CURLUE_OK) {
    return Errorf("parse \"{}\": {}", url_text, curl_url_strerror(rc));
  }
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
  curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  HostPort out;
  out.host_port = fmt::format("{}:{}", host ? host : "", port ? port : "");
  out.key = fmt::format("{}://{}", scheme ? scheme : "", out.host_port);
  if (host != nullptr) {
    unsigned char buf[sizeof(in6_addr)];
    std::string bare = host;
    if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    out.is_name =
        inet_pton(AF_INET, bare.c_str(), buf) != 1 && inet_pton(AF_INET6, bare.c_str(), buf) != 1;
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  return out;
}

// Adds easy to multi and loops perform and poll until this handle's DONE message, no running
// transfers, a context error or a multi error. *result is set only on DONE. The easy handle is
// left added to the multi handle.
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
    // The loop polls only after a successful perform; a failed perform falls through to the error
    // just below.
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
    // Checked again after the poll, so a wake-up from the waker ends the loop at once.
    if (Error err = ctx.Err()) {
      failed = err;
      break;
    }
  }
  waker.Disarm();
  return failed;
}

Error CurlError(CURLcode code, const char* errbuf) {
  // Adds libcurl's detailed message from errbuf when it was filled, after the generic text for the
  // code.
  if (errbuf != nullptr && errbuf[0] != '\0') {
    return Errorf("{}: {}", curl_easy_strerror(code), errbuf);
  }
  return Error::New(curl_easy_strerror(code));
}

Result<TransportResponse> RoundTripByStream(Transport& transport, const Context& ctx,
                                            const TransportRequest& req, ConnectionTrace* trace) {
  // Appends every chunk to one string, so the whole body is held in memory.
  class StringSink final : public Sink {
   public:
    explicit StringSink(std::string* out) : out_(out) {}
    Error Write(std::string_view data) override {
      out_->append(data);
      return Error();
    }

   private:
    std::string* out_;
  };
  TransportResponse response;
  StringSink body(&response.body);
  // The head callback copies status and headers and returns the sink for the body. The sink lives
  // in this frame and only has to outlive Stream, which returns before the frame ends.
  Error err =
      transport.Stream(ctx, req, {.trace = trace}, [&](const ResponseHead& head) -> Result<Sink*> {
        response.status = head.status;
        response.headers = head.headers;
        return &body;
      });
  if (err) return err;
  return response;
}

}  // namespace quillbay::httpclient::internal
