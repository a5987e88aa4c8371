// How the admin server reads a request off the wire with Beast: the parser's limits, the read
// failures that get a "400 Bad Request" answer, and the Request record made from a parsed
// message. It includes Beast, so only server.cc and the request fuzz target include it.
#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <optional>

#include "common/httpserver/http.h"

namespace quillbay::httpserver::wire {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The largest request body read; a bigger one is a bad request.
inline constexpr uint64_t kBodyLimit = 1 << 20;

// Replaces parser with a fresh one, with the server's limits, for the next request.
void ResetParser(std::optional<RequestParser>& parser);

// True when a read that failed with ec gets a 400 answer: the peer sent something that is not an
// HTTP request within the limits. Anything else (the peer closed, possibly mid-request; a socket
// error; a timeout) just ends the connection.
bool AnswersBadRequest(const boost::beast::error_code& ec);

// The framing of a request that shapes its answer.
struct Framing {
  bool keep_alive = false;
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  // A Transfer-Encoding whose last coding is not chunked: the body's end cannot be known, so the
  // request gets a 400 and the connection closes (reading on would take the body for the next
  // request, which a proxy in front would frame differently).
  bool bad_framing = false;
};

// Moves the message that parser has finished into req: method, target and its path and query,
// Host, the headers in order, the declared length and the body. Leaves req.ctx and
// req.remote_addr alone; parser needs ResetParser before the next request.
Framing TakeRequest(RequestParser& parser, Request& req);

}  // namespace quillbay::httpserver::wire
