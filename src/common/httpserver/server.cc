/*
 * Runs the server on one Asio I/O thread and gives each request a thread of its own. Listen binds
 * the acceptor. Serve then runs the accept loop and a shutdown watcher side by side. Each accepted
 * socket becomes a Session: it reads a request, runs the handler on a new thread, gets the
 * response posted back to the I/O thread, writes it, and then reads again or closes. Sessions, the
 * acceptor and the shutdown flag are touched only on the I/O thread, while handler threads are
 * tracked under threads_mu_ and joined before Serve returns. TrackedListener counts open
 * connections per remote host for the metrics.
 */
#include "common/httpserver/server.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <list>
#include <mutex>
#include <thread>

#include "common/httpserver/wire.h"
#include "common/o11y/o11y.h"
#include "common/sync.h"

namespace quillbay::httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The read deadline covers waiting for the whole request, including idle time between keep-alive
// requests.
constexpr Duration kReadTimeout = std::chrono::seconds(55);
// The write deadline is counted from the moment a request has been read, so the handler's running
// time counts against it as well.
constexpr Duration kWriteTimeout = std::chrono::seconds(55);
constexpr Duration kDefaultGrace = std::chrono::seconds(10);

// "Address already in use" -> "address already in use", as listen errors read elsewhere.
std::string LowerFirst(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// IPv4-mapped IPv6 addresses show as IPv4, as the peer sees itself.
asio::ip::address Plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

std::string JoinHostPort(const asio::ip::address& a, unsigned port) {
  // IPv6 hosts get brackets, for example "[::1]:8080", so the port's colon stays distinct.
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), port);
  return fmt::format("{}:{}", a.to_string(), port);
}

}  // namespace

// ---- connection tracking ---------------------------------------------------------------------

TrackedConnection& TrackedConnection::operator=(TrackedConnection&& o) noexcept {
  if (this != &o) {
    // The connection held so far is uncounted first; the moved-from shared_ptr is left empty, so
    // the other object's destructor does nothing.
    Close();
    l_ = std::move(o.l_);
    host_ = std::move(o.host_);
  }
  return *this;
}

void TrackedConnection::Close() {
  // l_ is empty after a Close or a move, which makes later calls no-ops.
  if (!l_) return;
  l_->Closed(host_);
  l_.reset();
}

// shared_from_this requires the listener to be owned by a shared_ptr. The returned connection
// holds one, so the listener outlives every connection it counts.
TrackedConnection TrackedListener::Accept(std::string remote_host) {
  {
    WriterMutexLock lock(mu_);
    ++accepted_;
    ++active_conn_;
    ++remotes_[remote_host];
  }
  return TrackedConnection(shared_from_this(), std::move(remote_host));
}

void TrackedListener::Closed(const std::string& host) {
  WriterMutexLock lock(mu_);
  --active_conn_;
  auto it = remotes_.find(host);
  // An entry is removed at zero, so remotes_.size() counts only hosts with open connections.
  if (it != remotes_.end() && --it->second <= 0) remotes_.erase(it);
}

std::map<std::string, double> TrackedListener::Gauges(const Context&) {
  ReaderMutexLock lock(mu_);
  // With no active connection both stay 0; otherwise min starts from 100000 and falls, so hosts
  // with 3 and 1 connections give max 3 and min 1.
  int64_t max = 0;
  int64_t min = 0;
  if (active_conn_ > 0) {
    min = 100000;
    for (const auto& [host, n] : remotes_) {
      max = std::max(max, n);
      min = std::min(min, n);
    }
  }
  return {
      {"number_of_remotes", static_cast<double>(remotes_.size())},
      {"total_connections", static_cast<double>(accepted_)},
      {"active_connections", static_cast<double>(active_conn_)},
      {"max_connections_per_remote", static_cast<double>(max)},
      {"min_connections_per_remote", static_cast<double>(min)},
  };
}

// ---- the server ------------------------------------------------------------------------------

class HTTPServer::Impl {
 public:
  Impl(std::string name, Handler handler, Duration grace)
      : name_(std::move(name)),
        handler_(std::move(handler)),
        grace_(grace),
        listener_(std::make_shared<TrackedListener>(name_)),
        acceptor_(ioc_) {
    // Serve's shutdown watcher waits on this count, which the I/O thread releases only after its
    // loop has returned.
    stopped_.Add(1);
  }

  // Handler threads capture this, so they are all joined before the members go away.
  ~Impl() { JoinHandlers(); }

  Error Listen(const std::string& network, const std::string& address);
  Error Serve(const Context& ctx);

  std::string address_;
  const std::string name_;
  const Handler handler_;
  const Duration grace_;
  const std::shared_ptr<TrackedListener> listener_;

 private:
  class Session;
  friend class Session;

  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  // Runs on the I/O thread: stops accepting and closes idle connections.
  void BeginShutdown();
  // Runs on the I/O thread: stops the loop once no connection is left.
  void MaybeFinish();
  void Forget(Session* s);
  // Starts the handler of one request on a thread of its own.
  void StartHandler(std::function<void()> fn);
  void JoinHandlers();

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_timer_{ioc_};
  // Zero means the last accept succeeded; otherwise it holds the current backoff.
  Duration retry_delay_{};
  bool shutting_down_ = false;  // I/O thread only
  Error serve_error_;           // I/O thread only; read after the loop has stopped
  // The map holds the owning references, keyed by raw pointer so that a session can remove itself
  // in Forget.
  std::map<Session*, std::shared_ptr<Session>> sessions_;  // I/O thread only

  WaitGroup stopped_;  // done when the I/O loop has returned

  Mutex threads_mu_;
  uint64_t next_handler_ GUARDED_BY(threads_mu_) = 0;
  std::map<uint64_t, std::thread> handlers_ GUARDED_BY(threads_mu_);  // running
  std::vector<std::thread> finished_ GUARDED_BY(threads_mu_);         // returned, not joined
};

// A session stays alive while its sessions_ entry, a pending asynchronous operation or a running
// handler holds a shared_ptr to it.
class HTTPServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl& server, tcp::socket socket, TrackedConnection conn, std::string remote)
      : server_(server),
        stream_(std::move(socket)),
        conn_(std::move(conn)),
        remote_(std::move(remote)) {}

  void Start() { DoRead(); }
  // True from the moment a request is read until its response has been written; BeginShutdown
  // leaves busy sessions open.
  bool Busy() const { return busy_; }

  // Closes the connection; the session is forgotten once its pending operations end.
  void Close() {
    // Closing the socket cancels the pending read, wait or write, and their callbacks then see
    // closed_. cancel_ ends a running handler's context.
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    conn_.Close();
    if (cancel_) cancel_();
    server_.Forget(this);
  }

 private:
  void DoRead() {
    wire::ResetParser(parser_);
    // buffer_ survives across requests, so bytes of a pipelined request that have already been
    // read are parsed next.
    stream_.expires_after(kReadTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    // closed_ also covers a read that was cancelled by Close.
    if (ec || closed_) {
      // A request that does not parse gets an answer; anything else just ends the connection.
      if (!closed_ && wire::AnswersBadRequest(ec)) {
        WriteBadRequest();
        return;
      }
      Close();
      return;
    }
    busy_ = true;
    write_deadline_ = std::chrono::steady_clock::now() + kWriteTimeout;
    // The stream timer is off while the handler runs; write_deadline_ is fixed here, and Write
    // applies it later.
    stream_.expires_never();
    auto req = std::make_shared<Request>();
    // Each request gets a fresh cancellable context, and cancel_ lets Close, WatchPeer and
    // OnHandled end it.
    auto [ctx, cancel] = WithCancel(Context::Background());
    req->ctx = ctx;
    cancel_ = cancel;
    req->remote_addr = remote_;
    wire::Framing framing = wire::TakeRequest(*parser_, *req);
    if (framing.bad_framing) {
      // No handler will run for this request, so its context is ended at once.
      cancel_();
      cancel_ = nullptr;
      WriteBadRequest();
      return;
    }
    keep_alive_ = framing.keep_alive;
    version_ = framing.version;
    WatchPeer();

    auto self = shared_from_this();
    // self keeps the session alive even if it is closed while the handler runs. The response goes
    // back through the I/O loop because session state is touched only there, and an exception from
    // the handler becomes a 500.
    server_.StartHandler([self, req] {
      auto resp = std::make_shared<Response>();
      try {
        self->server_.handler_(*req, *resp);
      } catch (...) {
        resp->status = 500;
      }
      asio::post(self->server_.ioc_, [self, resp] { self->OnHandled(*resp); });
    });
  }

  // While the handler runs, a peer that closes its end cancels the request's context.
  void WatchPeer() {
    // Any readable event triggers this wait. recv with MSG_PEEK leaves the byte in the socket for
    // the next read. A return of 0 (the peer closed) or a hard error cancels the context, and
    // EAGAIN or EINTR re-arms the watch.
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
          if (ec || !self->cancel_ || self->closed_) return;
          char byte;
          ssize_t n =
              ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) return;  // a pipelined request: read it later
          if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            self->WatchPeer();
            return;
          }
          if (self->cancel_) self->cancel_();
        });
  }

  void OnHandled(const Response& resp) {
    // The request is finished, so its context ends even when the response is then dropped because
    // the connection has closed.
    if (cancel_) cancel_();
    cancel_ = nullptr;
    if (closed_) return;
    beast::error_code ec;
    stream_.socket().cancel(ec);  // the peer watch
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(version_);
    out->result(static_cast<unsigned>(resp.Status()));
    bool has_type = false;
    for (const auto& [name, value] : resp.headers) {
      // insert, not set, keeps repeated header names.
      out->insert(name, value);
      if (beast::iequals(name, "Content-Type")) has_type = true;
    }
    if (!has_type && !resp.body.empty())
      out->set(http::field::content_type, "text/plain; charset=utf-8");
    out->body() = resp.body;
    // During shutdown the response carries "Connection: close", and Write's callback closes the
    // session.
    keep_alive_ = keep_alive_ && !server_.shutting_down_;
    out->keep_alive(keep_alive_);
    // Sets Content-Length from the body.
    out->prepare_payload();
    Write(out);
  }

  void WriteBadRequest() {
    // The answer is HTTP/1.1, because the request's version may not have parsed.
    auto out = std::make_shared<http::response<http::string_body>>(http::status::bad_request, 11);
    out->set(http::field::content_type, "text/plain; charset=utf-8");
    out->body() = "400 Bad Request";
    out->keep_alive(false);
    out->prepare_payload();
    // busy_ keeps BeginShutdown from closing the connection before the 400 is written, and
    // keep_alive_ false makes Write's callback close it.
    busy_ = true;
    keep_alive_ = false;
    write_deadline_ = std::chrono::steady_clock::now() + kWriteTimeout;
    Write(out);
  }

  void Write(const std::shared_ptr<http::response<http::string_body>>& out) {
    stream_.expires_at(write_deadline_);
    // out is captured so the message lives until the asynchronous write ends.
    http::async_write(stream_, *out,
                      [self = shared_from_this(), out](beast::error_code ec, size_t) {
                        self->busy_ = false;
                        if (ec || !self->keep_alive_ || self->server_.shutting_down_) {
                          self->Close();
                          return;
                        }
                        self->DoRead();
                      });
  }

  Impl& server_;
  beast::tcp_stream stream_;
  TrackedConnection conn_;
  const std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<wire::RequestParser> parser_;
  bool busy_ = false;
  bool closed_ = false;
  bool keep_alive_ = false;
  unsigned version_ = 11;
  std::chrono::steady_clock::time_point write_deadline_;
  CancelFunc cancel_;  // ends the running request's context
};

Error HTTPServer::Impl::Listen(const std::string& network, const std::string& address) {
  auto fail = [&](const std::string& op, const std::string& what) {
    return Errorf("listen {} {}: {}{}", network, address, op.empty() ? "" : op + ": ", what);
  };
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Errorf("listen {}: unknown network {}", network, network);
  }
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("", "missing port in address");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An empty port, as in "localhost:", means 0: the system picks a free port.
  if (port.empty()) port = "0";

  std::vector<tcp::endpoint> candidates;
  beast::error_code ec;
  if (host.empty()) {
    unsigned short p = 0;
    try {
      size_t used = 0;
      // "80x" or "70000" fails here and gives "unknown port".
      unsigned long v = std::stoul(port, &used);
      if (used != port.size() || v > 65535) throw std::out_of_range("port");
      p = static_cast<unsigned short>(v);
    } catch (const std::exception&) {
      return fail("", "unknown port");
    }
    // For "tcp" the IPv6 wildcard is tried first, then the IPv4 one.
    if (network != "tcp4") candidates.emplace_back(tcp::v6(), p);
    if (network != "tcp6") candidates.emplace_back(tcp::v4(), p);
  } else {
    tcp::resolver resolver(ioc_);
    // numeric_service accepts only numeric ports, not service names.
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return fail("", LowerFirst(ec.message()));
    for (const auto& r : results) {
      auto a = r.endpoint().address();
      if ((network == "tcp4" && !a.is_v4()) || (network == "tcp6" && !a.is_v6())) continue;
      candidates.push_back(r.endpoint());
    }
    if (candidates.empty()) return fail("", "no suitable address found");
  }

  Error last;
  for (const tcp::endpoint& ep : candidates) {
    // Releases the socket left open by a failed earlier candidate.
    acceptor_.close(ec);
    if (acceptor_.open(ep.protocol(), ec)) {
      last = fail("socket", LowerFirst(ec.message()));
      continue;
    }
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (ep.protocol() == tcp::v6() && host.empty()) {
      // On the IPv6 wildcard this lets one socket take IPv4 connections too.
      acceptor_.set_option(asio::ip::v6_only(false), ec);
    }
    if (acceptor_.bind(ep, ec)) {
      last = fail("bind", LowerFirst(ec.message()));
      // Without IPv6 the IPv4 wildcard is next; any other failure is the answer.
      if (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL) {
        continue;
      }
      acceptor_.close(ec);
      return last;
    }
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec)) {
      last = fail("listen", LowerFirst(ec.message()));
      acceptor_.close(ec);
      return last;
    }
    // The bound endpoint carries the port that was actually chosen, so ":0" may read "[::]:40123".
    tcp::endpoint bound = acceptor_.local_endpoint(ec);
    address_ = JoinHostPort(bound.address(), bound.port());
    return Error();
  }
  return last;
}

void HTTPServer::Impl::DoAccept() {
  // Only one accept is pending at a time, and OnAccept arms the next one.
  acceptor_.async_accept(
      ioc_, [this](beast::error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void HTTPServer::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  // Closing the acceptor completes the pending accept with an error; no new accept is armed and
  // the socket is dropped.
  if (shutting_down_) return;
  if (ec) {
    // Running out of descriptors or memory passes; wait a little and accept again.
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
        ec.value() == ENFILE) {
      // The backoff doubles from 5 ms: 5, 10, 20 ... 640, then it stays at 1 s until an accept
      // succeeds.
      retry_delay_ = retry_delay_ == Duration{}
                         ? std::chrono::milliseconds(5)
                         : std::min<Duration>(retry_delay_ * 2, std::chrono::seconds(1));
      retry_timer_.expires_after(retry_delay_);
      retry_timer_.async_wait([this](beast::error_code tec) {
        if (!tec && !shutting_down_) DoAccept();
      });
      return;
    }
    // Any other accept error ends serving; Serve returns it once the shutdown is done.
    serve_error_ = Errorf("accept tcp {}: {}", address_, LowerFirst(ec.message()));
    BeginShutdown();
    return;
  }
  retry_delay_ = Duration{};
  beast::error_code rec;
  tcp::endpoint peer = socket.remote_endpoint(rec);
  if (rec) {
    // The peer has already gone, so its socket is dropped and accepting goes on.
    DoAccept();
    return;
  }
  asio::ip::address host = Plain(peer.address());
  TrackedConnection conn = listener_->Accept(host.to_string());
  auto session = std::make_shared<Session>(*this, std::move(socket), std::move(conn),
                                           JoinHostPort(host, peer.port()));
  // Registered before Start, so Close's Forget always finds the entry.
  sessions_[session.get()] = session;
  session->Start();
  DoAccept();
}

void HTTPServer::Impl::BeginShutdown() {
  if (shutting_down_) return;
  shutting_down_ = true;
  beast::error_code ec;
  acceptor_.close(ec);
  retry_timer_.cancel();
  // Closing calls Forget, which erases from sessions_, so the idle sessions are collected first.
  std::vector<std::shared_ptr<Session>> idle;
  for (const auto& [ptr, s] : sessions_) {
    if (!s->Busy()) idle.push_back(s);
  }
  for (const auto& s : idle) s->Close();
  MaybeFinish();
}

void HTTPServer::Impl::MaybeFinish() {
  // Stopping the loop makes ioc_.run return in Serve's second task.
  if (shutting_down_ && sessions_.empty()) ioc_.stop();
}

void HTTPServer::Impl::Forget(Session* s) {
  // Keep the session alive until the handler that called Close has returned.
  auto it = sessions_.find(s);
  if (it == sessions_.end()) return;
  auto keep = it->second;
  sessions_.erase(it);
  // Close runs inside the session's own member functions, so the posted lambda holds the last
  // reference until they have returned.
  asio::post(ioc_, [keep, this] { MaybeFinish(); });
}

void HTTPServer::Impl::StartHandler(std::function<void()> fn) {
  MutexLock lock(threads_mu_);
  // These threads have done their work, so joining them waits only for them to exit.
  for (auto& t : finished_) t.join();
  finished_.clear();
  uint64_t id = next_handler_++;
  // threads_mu_ is held while the thread is created, so its final step cannot look up id before
  // the entry exists. The thread moves itself to finished_ because it cannot join itself.
  handlers_[id] = std::thread([this, id, fn = std::move(fn)] {
    fn();
    MutexLock inner(threads_mu_);
    // JoinHandlers may have taken this thread already; then it joins it.
    auto it = handlers_.find(id);
    if (it == handlers_.end()) return;
    finished_.push_back(std::move(it->second));
    handlers_.erase(it);
  });
}

void HTTPServer::Impl::JoinHandlers() {
  for (;;) {
    std::thread t;
    {
      MutexLock lock(threads_mu_);
      // Each thread is taken out under the lock and joined outside it, because a running handler
      // needs threads_mu_ to finish.
      if (!handlers_.empty()) {
        t = std::move(handlers_.begin()->second);
        handlers_.erase(handlers_.begin());
      } else if (!finished_.empty()) {
        t = std::move(finished_.back());
        finished_.pop_back();
      } else {
        return;
      }
    }
    if (t.joinable()) t.join();
  }
}

Error HTTPServer::Impl::Serve(const Context& ctx) {
  TaskGroup group(ctx);
  group.Go([this](const Context& gctx) {
    // Waits for the caller's context, then asks the I/O thread to shut down.
    gctx.Wait();
    asio::post(ioc_, [this] { BeginShutdown(); });
    // The grace runs on a fresh context: the caller's has ended already.
    auto [sctx, cancel] = WithTimeout(Context::Background(), grace_);
    Error err;
    // A true result means the grace period ran out before the loop stopped.
    if (stopped_.Wait(sctx)) {
      err = Wrap(sctx.Err(), "server shutdown failed");
      // Out of time: drop whatever is left.
      asio::post(ioc_, [this] {
        std::vector<std::shared_ptr<Session>> all;
        // Copied first, because Close erases from sessions_; once the map is empty, MaybeFinish
        // stops the loop.
        for (const auto& [ptr, s] : sessions_) all.push_back(s);
        for (const auto& s : all) s->Close();
      });
    }
    cancel();
    return err;
  });
  group.Go([this](const Context&) {
    DoAccept();
    // The I/O loop runs on this task's thread until MaybeFinish stops it.
    ioc_.run();
    stopped_.Done();
    // A loop stopped by the shutdown is the normal end.
    return serve_error_;
  });
  Error err = group.Wait();
  // Responses still running after the loop stopped are never written, but their threads are joined
  // here.
  JoinHandlers();
  return err;
}

// ---- public surface --------------------------------------------------------------------------

HTTPServer::HTTPServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is complete only in this file.
HTTPServer::~HTTPServer() = default;
Error HTTPServer::Serve(const Context& ctx) { return impl_->Serve(ctx); }
// address_ is written only by Listen, before the server exists.
std::string HTTPServer::Address() const { return impl_->address_; }
const std::shared_ptr<TrackedListener>& HTTPServer::Listener() const { return impl_->listener_; }
Duration HTTPServer::Grace() const { return impl_->grace_; }

Result<std::shared_ptr<HTTPServer>> New(const Context& ctx, const std::string& name,
                                        const std::string& address, Handler handler,
                                        const std::string& network, Duration grace) {
  auto [sctx, span] = o11y::StartSpan(ctx, "server: new-server " + name);
  std::string net = network.empty() ? "tcp" : network;
  span->AddField("server_name", name);
  span->AddField("address", address);
  span->AddField("network", net);

  // A zero grace period becomes the 10-second default.
  if (grace == Duration{}) grace = kDefaultGrace;
  auto impl = std::make_unique<HTTPServer::Impl>(name, std::move(handler), grace);
  if (Error err = impl->Listen(net, address)) {
    o11y::End(span, &err);
    return err;
  }
  // Overwrites the requested address with the bound one.
  span->AddField("address", impl->address_);
  span->AddField("shutdown_grace", grace);
  o11y::End(span, nullptr);
  return std::make_shared<HTTPServer>(std::move(impl));
}

Result<std::shared_ptr<HTTPServer>> Load(const Context& ctx, system::System& sys,
                                         const std::string& name, const std::string& address,
                                         Handler handler, const std::string& network,
                                         Duration grace) {
  auto server = New(ctx, name, address, std::move(handler), network, grace);
  // New's error is replaced by a fixed message, and its cause stays on New's span.
  if (!server.ok()) return Errorf("error starting \"{}\" server", name);
  std::shared_ptr<HTTPServer> s = *server;
  // The service's lambda holds a shared_ptr, so the server lives as long as the service.
  sys.AddService([s](const Context& sctx) { return s->Serve(sctx); });
  sys.AddMetrics(s->Listener());
  return s;
}

}  // namespace quillbay::httpserver
