// Fuzz target (libFuzzer) for the requests the admin HTTP server reads: the bytes a client sends
// on one connection, read with the server's parser and limits (wire.h), each request turned into
// the record handlers see and served by the default router (trace and baggage headers, path
// parameters), until the connection would end. The first byte sets how many bytes each read from
// the socket gives (1 to 64), so requests arrive cut anywhere; the rest is what the client sent,
// after which it closes its end. request_fuzz_corpus_test runs the seed corpus
// (testdata/request_fuzz_corpus) through this function in the ordinary test command.
//
//   cd src/common/httpserver/testdata    # the dictionary and the seeds; NEW: for new inputs
//   F=../../../../build-fuzz/src/common/httpserver/httpserver_request_fuzz
//   $F -dict=request_fuzz.dict NEW request_fuzz_corpus
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/httpserver/middleware.h"
#include "common/httpserver/router.h"
#include "common/httpserver/wire.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace httpserver = quillbay::httpserver;

// The client's bytes as a socket gives them: at most piece bytes a read, then the end of stream.
class PieceStream {
 public:
  PieceStream(std::string_view data, size_t piece) : data_(data), piece_(piece) {}

  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    if (data_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    size_t n =
        asio::buffer_copy(buffers, asio::buffer(data_.data(), std::min(piece_, data_.size())));
    data_.remove_prefix(n);
    return n;
  }
  template <typename MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) std::abort();  // the target calls only the form above
    return n;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

// The admin server's routes, answering from what they matched.
const httpserver::Router& Routes() {
  static const std::unique_ptr<httpserver::Router> router = [] {
    std::unique_ptr<httpserver::Router> r =
        httpserver::Default(quillbay::Context::Background(), "admin");
    r->GET("/live", [](httpserver::Call& c) { c.response.Write(200, "ok"); });
    r->GET("/tasks/:id/steps/:step", [](httpserver::Call& c) {
      c.response.Write(200, c.Param("id") + "/" + c.Param("step"));
    });
    r->GET("/debug/pprof/*prof",
           [](httpserver::Call& c) { c.response.Write(200, c.Param("prof")); });
    r->Handle("POST", "/debug/pprof/*prof",
              [](httpserver::Call& c) { c.response.Write(200, c.request->body); });
    return r;
  }();
  return *router;
}

}  // namespace

namespace quillbay::httpserver {

// What the server made of one connection's bytes.
struct RequestFuzzOutcome {
  int requests = 0;          // read and served
  bool bad_request = false;  // the connection ended with a "400 Bad Request" answer
};

// Reads and serves the input as described above; the corpus test checks the outcome of each seed.
RequestFuzzOutcome ServeRequestFuzzInput(std::string_view in) {
  RequestFuzzOutcome outcome;
  if (in.empty()) return outcome;
  PieceStream stream(in.substr(1), static_cast<unsigned char>(in[0]) % 64 + 1);
  beast::flat_buffer buffer;
  std::optional<wire::RequestParser> parser;
  for (;;) {
    wire::ResetParser(parser);
    beast::error_code ec;
    beast::http::read(stream, buffer, *parser, ec);
    if (ec) {
      outcome.bad_request = wire::AnswersBadRequest(ec);
      return outcome;
    }
    Request req;
    req.remote_addr = "10.1.2.3:40000";
    wire::Framing framing = wire::TakeRequest(*parser, req);
    if (framing.bad_framing) {
      outcome.bad_request = true;
      return outcome;
    }
    // The record keeps what the wire said: the target is its path and query, a declared body
    // is all there, none is over the limit.
    if (req.target != req.path + (req.query.empty() && req.target.find('?') == std::string::npos
                                      ? ""
                                      : "?" + req.query) ||
        (req.content_length >= 0 && req.body.size() != static_cast<size_t>(req.content_length)) ||
        req.body.size() > wire::kBodyLimit) {
      std::abort();
    }
    Response resp;
    Routes().Serve(req, resp);
    if (resp.Status() < 200 || resp.Status() > 599) std::abort();
    ++outcome.requests;
    if (!framing.keep_alive) return outcome;
  }
}

}  // namespace quillbay::httpserver

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quillbay::httpserver::ServeRequestFuzzInput(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
