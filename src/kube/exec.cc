#include "kube/exec.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/mutex.h"
#include "common/wakeup.h"
#include "common/websocket/websocket.h"
#include "kube/retry.h"
#include "kube/status.h"

namespace quillbay::k8s {

namespace {

constexpr std::string_view kProtocol = "v5.channel.k8s.io";
constexpr char kStdin = 0, kStdout = 1, kStderr = 2, kError = 3;
constexpr unsigned char kClose = 255;
constexpr std::size_t kStdinChunk = 32 * 1024 - 1;  // one message of 32 KiB with its channel byte
constexpr std::size_t kFirstStdinRead = 4 * 1024 - 1;
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr auto kCloseWait = std::chrono::seconds(5);

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string ExecPath(const ExecRequest& req) {
  std::string path =
      fmt::format("/api/v1/namespaces/{}/pods/{}/exec", QueryEscape(req.ns), QueryEscape(req.pod));
  std::string query;
  auto add = [&](std::string_view key, std::string_view value) {
    query += (query.empty() ? "?" : "&") + std::string(key) + "=" + QueryEscape(value);
  };
  for (const std::string& word : req.command) add("command", word);
  if (!req.container.empty()) add("container", req.container);
  if (req.stdin_source != nullptr) add("stdin", "true");
  if (req.stdout_sink != nullptr) add("stdout", "true");
  if (req.stderr_sink != nullptr) add("stderr", "true");
  if (req.tty) add("tty", "true");
  return path + query;
}

Error NeedsV5(const Error& cause) {
  return Wrapf(cause,
               "exec needs the WebSocket protocol {} of Kubernetes 1.30 or later, which the API "
               "server did not accept",
               kProtocol);
}

// What the connection's I/O thread tells the exec call's thread: a message received (or the
// receive's failure), a send completed, the call's context ended.
struct Inbox {
  Mutex mu;
  CondVar changed;
  std::optional<Result<websocket::Message>> received GUARDED_BY(mu);
  std::optional<Error> sent GUARDED_BY(mu);
  bool cancelled GUARDED_BY(mu) = false;
};

// Runs the open exec stream to its end on the calling thread, which waits for both directions
// at once: standard input goes out a chunk at a time, each read once the previous chunk was
// sent (so a slow reader on the other side holds back the source, and never more than one
// chunk is in memory), and every message is handled on this thread as it arrives. The reads
// get a context that ends with the stream, so a source that waits is not left behind.
Error Stream(const Context& ctx, websocket::Conn& conn, const ExecRequest& req) {
  auto inbox = std::make_shared<Inbox>();
  // Named variables rather than a structured binding: lambdas below capture them.
  std::pair<Context, CancelFunc> cancellable = WithCancel(ctx);
  const Context& stream_ctx = cancellable.first;
  const CancelFunc& end_stream = cancellable.second;
  auto receive = [&conn, inbox, end = end_stream] {
    conn.AsyncReceive([inbox, end](Result<websocket::Message> m) {
      if (!m.ok()) end();
      MutexLock lock(inbox->mu);
      inbox->received = std::move(m);
      inbox->changed.NotifyAll();
    });
  };
  auto send = [&conn, inbox](std::string data) {
    conn.AsyncSend(std::move(data), [inbox](Error err) {
      MutexLock lock(inbox->mu);
      inbox->sent = std::move(err);
      inbox->changed.NotifyAll();
    });
  };
  OnContextEnd on_end(ctx, [inbox] {
    MutexLock lock(inbox->mu);
    inbox->cancelled = true;
    inbox->changed.NotifyAll();
  });

  bool receiving = true, sending = false, stdin_open = req.stdin_source != nullptr;
  Error stdin_err;
  // Sends the next chunk of standard input, or the notice of its end.
  // Most commands get little or nothing on standard input: the first read is small, and only a
  // source that fills it is read in whole chunks after.
  std::size_t read_size = kFirstStdinRead;
  auto next_stdin = [&] {
    if (!stdin_open) return;
    std::string chunk(read_size + 1, '\0');
    chunk[0] = kStdin;
    Result<std::size_t> n =
        req.stdin_source->Read(stream_ctx, std::span<char>(chunk.data() + 1, read_size));
    if (!n.ok()) {
      stdin_open = false;
      if (!stream_ctx.Done()) {
        stdin_err = Wrap(n.error(), "reading standard input");
        conn.Abort();  // a failed source ends the call
      }
      return;
    }
    if (*n == 0) {
      stdin_open = false;
      chunk = {static_cast<char>(kClose), kStdin};
    } else {
      if (*n == read_size) read_size = kStdinChunk;
      chunk.resize(*n + 1);
    }
    send(std::move(chunk));
    sending = true;
  };
  receive();
  next_stdin();

  ExecDemux demux(req.stdout_sink, req.stderr_sink);
  Error err;
  bool cancelled = false;
  while (receiving || sending) {
    std::optional<Result<websocket::Message>> got;
    std::optional<Error> sent;
    {
      MutexLock lock(inbox->mu);
      while (!inbox->received && !inbox->sent && !(inbox->cancelled && !cancelled)) {
        inbox->changed.Wait(inbox->mu);
      }
      got = std::move(inbox->received);
      inbox->received.reset();
      sent = std::move(inbox->sent);
      inbox->sent.reset();
      if (inbox->cancelled && !cancelled) {
        cancelled = true;
        conn.Abort();  // what is pending completes at once; the loop collects it
      }
    }
    if (sent) {
      sending = false;
      // A failed send is the connection's failure, which the receiving side reports.
      if (sent->ok() && receiving && !cancelled) {
        next_stdin();
      } else {
        stdin_open = false;
      }
    }
    if (got) {
      receiving = false;
      if (!got->ok()) {
        const auto* closed = As<websocket::ClosedByPeer>(got->error());
        if (closed == nullptr || (closed->Code() != 1000 && closed->Code() != 1005)) {
          err = Is(got->error(), websocket::PeerSilent())
                    ? WithKind(got->error(), ErrConnectionUnexpectedlyTerminated())
                    : got->error();
        }
      } else if (!err) {
        err = demux.Feed(got->value().data);
      }
      if (err || !got->ok() || cancelled) {
        // The stream is over: standard input still on its way has nobody to read it.
        end_stream();
        if (sending) conn.Abort();
      } else {
        receive();
        receiving = true;
      }
    }
  }
  on_end.Disarm();
  if (stdin_err) return stdin_err;
  if (cancelled || (err && ctx.Done())) return ctx.Err();
  if (err) return err;
  return demux.Finish();
}

}  // namespace

const Error& ErrConnectionUnexpectedlyTerminated() {
  static const Error kind = Error::New("remote command connection unexpectedly terminated");
  return kind;
}

std::string ExitCodeError::Message() const {
  return fmt::format("command terminated with exit code {}", code_);
}

Error DecodeExecStatus(std::string_view json) {
  nlohmann::json status = nlohmann::json::parse(json, nullptr, false);
  if (status.is_discarded() || !status.is_object()) {
    return Error::New("error stream protocol error: the Status is not a JSON object");
  }
  // json::value throws when a member has another type; the server's document is not trusted.
  auto text = [](const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string state = text(status, "status");
  if (state == "Success") return Error();
  if (state != "Failure") return Error::New("error stream protocol error: unknown error");
  if (text(status, "reason") != "NonZeroExitCode") {
    std::string message = text(status, "message");
    return Error::New(message.empty() ? "remote command failed" : message);
  }
  auto details = status.find("details");
  if (details == status.end() || !details->is_object()) {
    return Error::New("error stream protocol error: details must be set");
  }
  auto causes = details->find("causes");
  if (causes != details->end() && causes->is_array()) {
    for (const nlohmann::json& cause : *causes) {
      if (!cause.is_object() || text(cause, "reason") != "ExitCode") continue;
      std::string code_text = text(cause, "message");
      int code = -1;
      auto [end, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
      if (ec != std::errc() || end != code_text.data() + code_text.size() || code < 0 ||
          code > 255) {
        return Errorf("error stream protocol error: invalid exit code value {:?}", code_text);
      }
      return Error::Make<ExitCodeError>(code);
    }
  }
  return Error::New("error stream protocol error: no ExitCode cause given");
}

Error ExecOnce(const Context& ctx, const RestConfig& config, const ExecRequest& req,
               const ExecOptions& options) {
  if (config.credentials == nullptr) return Error::New("exec: no credential source");
  Result<Credentials> creds = config.credentials->Get(ctx);
  if (!creds.ok()) return creds.error();
  std::string path = ExecPath(req);
  websocket::DialOptions dial;
  if (!creds->bearer_token.empty()) {
    dial.headers.push_back(
        {"Authorization", secret::String("Bearer " + creds->bearer_token.Value())});
  }
  dial.subprotocols = {std::string(kProtocol)};
  dial.tls.ca_pem = config.ca_pem;
  dial.tls.insecure_skip_verify = config.insecure_skip_tls_verify;
  dial.tls.client_cert_pem = creds->client_cert_pem;
  dial.tls.client_key_pem = creds->client_key_pem.Value();
  dial.tls_server_name = config.tls_server_name;
  dial.max_message_size = kMaxMessage;
  dial.ping_interval = options.ping_interval;
  dial.silence_limit = options.silence_limit;

  Result<std::unique_ptr<websocket::Conn>> dialed = websocket::Dial(ctx, config.host + path, dial);
  if (!dialed.ok()) {
    const auto* rejected = As<websocket::UpgradeRejected>(dialed.error());
    if (rejected == nullptr) return dialed.error();
    if (rejected->Status() == 401) config.credentials->Invalidate();
    Error err = ErrorFromResponse(rejected->Status(), rejected->Body(), "GET " + path,
                                  rejected->RetryAfterSeconds());
    if (rejected->Status() == 400 && rejected->Body().find("protocol") != std::string::npos) {
      return NeedsV5(err);
    }
    return err;
  }
  std::unique_ptr<websocket::Conn> conn = std::move(*dialed);
  if (conn->Subprotocol() != kProtocol) {
    return NeedsV5(Errorf("it chose {:?}", conn->Subprotocol()));
  }

  return Stream(ctx, *conn, req);
}

Error ExecDemux::Feed(std::string_view message) {
  if (message.empty()) return Error();
  std::string_view data = message.substr(1);
  switch (message[0]) {
    case kStdout:
      return stdout_ != nullptr ? stdout_->Write(data) : Error();
    case kStderr:
      return stderr_ != nullptr ? stderr_->Write(data) : Error();
    case kError:
      // A Status longer than one message arrives in pieces.
      if (status_.size() + data.size() > kMaxMessage) {
        return Error::New("error stream protocol error: the Status is too long");
      }
      status_ += data;
      got_status_ = true;
      return Error();
    default:  // 255 (the server closed a stream) and channels we did not ask for
      return Error();
  }
}

Error ExecDemux::Finish() const { return got_status_ ? DecodeExecStatus(status_) : Error(); }

Error Exec(const Context& ctx, const RestConfig& config, const ExecRequest& req,
           const ExecOptions& options) {
  return RetryOn([&] { return ExecOnce(ctx, config, req, options); }, ShouldRetryExec, ExecRetry(),
                 options.clock != nullptr ? *options.clock : Clock::Real(), options.random);
}

}  // namespace quillbay::k8s
