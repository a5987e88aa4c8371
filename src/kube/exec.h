// Running a command in a pod's container through the exec sub-resource, over WebSocket with the
// v5.channel.k8s.io protocol (Kubernetes 1.30 and later). Each message carries a channel byte:
// 0 standard input, 1 standard output, 2 standard error, 3 the command's final Status, 255 "the
// sender closed stream n" (how the end of standard input is told without closing the socket).
//
//   k8s::ExecRequest req{.ns = "ci", .pod = "task-1", .container = "main",
//                        .command = {"/bin/sh", "-c", "exit 7"}};
//   Error err = k8s::Exec(ctx, config, req);   // ExitCodeError with Code() 7
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/sink.h"
#include "kube/rest_config.h"

namespace quillbay::k8s {

// Standard input of an exec call, read in chunks as the connection takes them. The reads run
// on the exec call's thread between its messages, so a source should answer promptly (a file,
// a buffer): while one waits, output is not handled.
class Source {
 public:
  virtual ~Source() = default;
  // Fills up to buf.size() bytes of buf and gives their number; 0 means the end. Must return
  // when ctx ends (with its error); ctx also ends when the stream does. Error: the source
  // cannot be read.
  virtual Result<std::size_t> Read(const Context& ctx, std::span<char> buf) = 0;
};

struct ExecRequest {
  std::string ns;
  std::string pod;
  std::string container;
  std::vector<std::string> command;
  // Each stream is requested exactly when it is given; not owned, must outlive the call.
  Source* stdin_source = nullptr;
  Sink* stdout_sink = nullptr;
  Sink* stderr_sink = nullptr;
  bool tty = false;
};

struct ExecOptions {
  // WebSocket pings at this interval keep idle connections through proxies and load balancers;
  // nothing received for silence_limit intervals means the connection is lost.
  Duration ping_interval = std::chrono::seconds(30);
  int silence_limit = 3;
  Clock* clock = nullptr;          // waits between attempts; null: real
  std::function<double()> random;  // jitter draws; empty: private generator
};

// "remote command connection unexpectedly terminated": the stream ended without the command
// reporting its end, or the peer stopped answering keep-alive pings. Matched with Is.
const Error& ErrConnectionUnexpectedlyTerminated();

// The remote command ended with a non-zero exit status ("command terminated with exit code 7").
class ExitCodeError : public ErrorNode {
 public:
  explicit ExitCodeError(int code) : code_(code) {}
  std::string Message() const override;
  int Code() const { return code_; }

 private:
  int code_;
};

// One exec call, no retry. Success: the command reported exit status 0, or the stream ended
// cleanly (a close frame) without a Status. Errors: ExitCodeError; another failure Status (its
// message); a StatusError when the upgrade was refused (an error naming Kubernetes 1.30 when
// the server does not speak v5.channel.k8s.io); ErrConnectionUnexpectedlyTerminated (kind) for
// a connection lost to silence; a transport error; a failed stdin read or output write; ctx's
// error. Output sinks are called on this thread, in order.
Error ExecOnce(const Context& ctx, const RestConfig& config, const ExecRequest& req,
               const ExecOptions& options = {});

// ExecOnce under ExecRetry with ShouldRetryExec: refused upgrades that the server asks to
// repeat are repeated (standard input then goes on from wherever the source is).
Error Exec(const Context& ctx, const RestConfig& config, const ExecRequest& req,
           const ExecOptions& options = {});

// The outcome of a Status read from channel 3, as ExecOnce reports it.
Error DecodeExecStatus(std::string_view json);

// Sorts the messages of an exec stream by their channel byte: output to the sinks (null: dropped),
// the Status collected; empty messages, stream-close notices and unknown channels are ignored.
class ExecDemux {
 public:
  ExecDemux(Sink* stdout_sink, Sink* stderr_sink) : stdout_(stdout_sink), stderr_(stderr_sink) {}
  // Handles one whole message. Error: the sink's (the call should end).
  Error Feed(std::string_view message);
  // The outcome of a stream that ended cleanly: the Status's, or success when none came.
  Error Finish() const;

 private:
  Sink* stdout_;
  Sink* stderr_;
  std::string status_;
  bool got_status_ = false;
};

}  // namespace quillbay::k8s
