// A small WebSocket client (RFC 6455) over TLS or plain TCP, for long-lived streams such as
// Kubernetes exec.
//
// Every connection's I/O runs on one I/O thread shared by all connections of the process (it
// runs while any connection exists), so an open connection costs no thread of its own, and an
// idle one holds no TLS record buffers. The blocking calls hand work to that thread, so one
// thread may Receive while another Sends; the asynchronous ones let a single thread wait for
// both at once. Keep-alive is built in: with a ping interval set, the connection pings the
// peer at that interval and, when nothing at all (no pong, no data) arrived for
// `silence_limit` intervals, drops the connection: calls then fail with PeerSilent(). Frames
// are only read while a receive runs, so keep one running whenever keep-alive is on.
//
//   auto conn = websocket::Dial(ctx, "wss://api:6443/path", options);
//   (*conn)->Send(ctx, bytes);  Result<websocket::Message> m = (*conn)->Receive(ctx);
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/secret.h"
#include "common/tls/tls.h"

namespace quillbay::websocket {

struct Header {
  std::string name;
  secret::String value;  // may hold a credential: only ever sent, never logged
};

struct DialOptions {
  std::vector<Header> headers;             // added to the upgrade request
  std::vector<std::string> subprotocols;   // offered, in order of preference
  tls::Options tls;                        // for wss:// and https:// URLs
  std::string tls_server_name;             // overrides the URL's host for SNI and verification
  std::size_t max_message_size = 1 << 20;  // a longer message fails Receive (and the connection)
  Duration ping_interval{0};               // 0: no keep-alive pings
  int silence_limit = 3;                   // intervals without anything received: peer lost
};

// The upgrade was answered with something other than 101 (or a 101 without a valid accept).
class UpgradeRejected : public ErrorNode {
 public:
  UpgradeRejected(int status, std::string body, int retry_after)
      : status_(status), body_(std::move(body)), retry_after_(retry_after) {}
  std::string Message() const override;
  int Status() const { return status_; }
  const std::string& Body() const { return body_; }  // at most 64 KiB of it
  int RetryAfterSeconds() const { return retry_after_; }

 private:
  int status_;
  std::string body_;
  int retry_after_;
};

// The peer closed the connection with a close frame. Code 1005 stands for a frame without one.
class ClosedByPeer : public ErrorNode {
 public:
  ClosedByPeer(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  std::string Message() const override;
  int Code() const { return code_; }
  const std::string& Reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
};

// The kind of the error of every call after keep-alive found the peer silent.
const Error& PeerSilent();

struct Message {
  bool binary = true;
  std::string data;
};

class Conn {
 public:
  virtual ~Conn() = default;

  // The subprotocol the server chose; empty when it chose none.
  virtual const std::string& Subprotocol() const = 0;
  // Sends data as one binary message. Error: the connection failed or was closed, or ctx ended
  // (the connection is then unusable). Safe alongside Receive on another thread; Sends must not
  // overlap each other.
  virtual Error Send(const Context& ctx, std::string_view data) = 0;
  // The next whole message (fragments joined; pings answered meanwhile). Errors: ClosedByPeer
  // after the peer's close frame; a message over max_message_size; a transport failure;
  // PeerSilent(); ctx's error (the connection is then unusable). One Receive at a time.
  virtual Result<Message> Receive(const Context& ctx) = 0;
  // Sends a ping; its pong is consumed by a running Receive.
  virtual Error Ping(const Context& ctx) = 0;

  // The same as Send and Receive without waiting: done runs once, on the I/O thread, when the
  // operation completed; it must be short and must not block or call back into the connection's
  // blocking calls. The rules of Send and Receive apply (one send and one receive at a time).
  virtual void AsyncSend(std::string data, std::function<void(Error)> done) = 0;
  virtual void AsyncReceive(std::function<void(Result<Message>)> done) = 0;
  // Shuts the connection at once: pending operations complete with errors, later ones fail.
  // Thread-safe; the connection is unusable after.
  virtual void Abort() = 0;
  // Sends a close frame (code 1000) and, when a Receive is not running, waits for the peer's
  // (bounded by ctx). Idempotent. The socket is closed by the destructor at the latest, which
  // returns once no operation of the connection runs any more.
  virtual Error Close(const Context& ctx) = 0;
};

// Connects to url (ws://, wss://, http:// or https://; a path and query are kept), performs the
// upgrade and gives the open connection. Errors: a bad URL, name resolution, connection, TLS
// (tls::ConfigureContext's), UpgradeRejected, ctx's error.
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, const std::string& url,
                                   const DialOptions& options);

}  // namespace quillbay::websocket
