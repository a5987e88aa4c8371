/*
 * Builds the server's Request records from Beast's parser. It gives each request a fresh parser
 * with the body limit and decides which read errors earn a 400 answer. It also moves a finished
 * message into a Request and reports its framing. TakeRequest releases the parser's message, so
 * ResetParser must run before the next read.
 */
#include "common/httpserver/wire.h"

#include <string>
#include <utility>

namespace quillbay::httpserver::wire {

namespace http = boost::beast::http;

void ResetParser(std::optional<RequestParser>& parser) {
  parser.emplace();
  parser->body_limit(kBodyLimit);
}

// Beast's HTTP errors share one category, which bad_target merely names. end_of_stream and
// partial_message are in it too, but they mean the peer closed.
bool AnswersBadRequest(const boost::beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

Framing TakeRequest(RequestParser& parser, Request& req) {
  // These are read before release, which moves the message out of the parser.
  boost::optional<uint64_t> declared = parser.content_length();
  bool chunked = parser.chunked();
  auto msg = parser.release();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  // For "/items/7?x=1" this gives path "/items/7" and query "x=1". Without a '?', substr(0, npos)
  // keeps the whole target and the query is empty.
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  req.host = std::string(msg[http::field::host]);
  req.headers.clear();
  for (const auto& field : msg) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  // The declared length wins. Otherwise 0 when the body is not chunked, and -1 when chunked and of
  // unknown length.
  if (declared) {
    req.content_length = static_cast<int64_t>(*declared);
  } else if (!chunked) {
    req.content_length = 0;
  } else {
    req.content_length = -1;
  }
  req.body = std::move(msg.body());
  // A Transfer-Encoding header that the parser did not find chunked marks bad framing and turns
  // keep-alive off.
  const bool bad_framing = !chunked && msg.find(http::field::transfer_encoding) != msg.end();
  return {.keep_alive = msg.keep_alive() && !bad_framing,
          .version = msg.version(),
          .bad_framing = bad_framing};
}

}  // namespace quillbay::httpserver::wire
