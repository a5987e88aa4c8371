// The request and response records that handlers of the admin HTTP server see. Kept free of the
// HTTP library's types so that handlers and routers compile without it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/o11y/o11y.h"

namespace quillbay::httpserver {

struct Request {
  // Ends when the client goes away or the handler has answered.
  Context ctx = Context::Background();
  std::string method;
  std::string target;       // the request target as sent: raw path and query
  std::string path;         // the raw (still percent-encoded) path of target
  std::string query;        // the raw query of target, without "?"
  std::string host;         // the Host header
  std::string remote_addr;  // "host:port" of the peer (IPv6 hosts in brackets)
  o11y::HeaderList headers;
  int64_t content_length = -1;  // the declared body length; -1 when unknown
  std::string body;

  // The first header of that name (any case), or empty.
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 0;  // 0: not written yet (answered as 200)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The status that goes out: 200 when the handler set none.
  int Status() const { return status == 0 ? 200 : status; }
  // Bytes of body written so far.
  size_t Size() const { return body.size(); }
  // Sets or replaces a header.
  void SetHeader(std::string name, std::string value);
  // Sets the status (once; later calls keep the first, as the wire allows only one) and
  // appends data to the body.
  void Write(int code, std::string_view data);
};

// Answers one request on the calling thread. It may block (it runs on a thread of its own); an
// exception escaping it is answered with 500 by the server.
using Handler = std::function<void(Request&, Response&)>;

// Percent-decodes a path ("%2F" -> "/"); invalid escapes are kept as they are.
std::string UnescapePath(std::string_view raw);

}  // namespace quillbay::httpserver
