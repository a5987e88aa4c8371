#include "kube/exec.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "common/websocket/websocket.h"
#include "kube/retry.h"
#include "kube/status.h"

namespace quillbay::k8s {

namespace {

constexpr std::string_view kProtocol = "v5.channel.k8s.io";
constexpr char kStdin = 0, kStdout = 1, kStderr = 2, kError = 3;
constexpr unsigned char kClose = 255;
constexpr std::size_t kStdinChunk = 64 * 1024;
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

// Sends standard input from its own thread, one chunk at a time, so that a slow reader on the
// other side holds back the source (never more than one chunk in memory).
class StdinPump {
 public:
  StdinPump(const Context& ctx, CancelFunc cancel, Source* source, websocket::Conn* conn)
      : thread_([this, ctx, cancel = std::move(cancel), source, conn] {
          Error err = Run(ctx, source, conn);
          if (err && !ctx.Done()) {
            {
              std::lock_guard lock(mu_);
              err_ = err;
            }
            cancel();  // a failed source ends the call
          }
        }) {}
  ~StdinPump() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  Error Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  static Error Run(const Context& ctx, Source* source, websocket::Conn* conn) {
    std::string buf(kStdinChunk + 1, '\0');
    for (;;) {
      buf.resize(kStdinChunk + 1);
      buf[0] = kStdin;
      Result<std::size_t> n = source->Read(ctx, std::span<char>(buf.data() + 1, kStdinChunk));
      if (!n.ok()) return Wrap(n.error(), "reading standard input");
      if (*n == 0) break;
      buf.resize(*n + 1);
      // A failed send is the connection's failure, which the receiving side reports.
      if (conn->Send(ctx, buf)) return Error();
    }
    const std::array<char, 2> close = {static_cast<char>(kClose), kStdin};
    (void)conn->Send(ctx, std::string_view(close.data(), close.size()));
    return Error();
  }

  std::mutex mu_;
  Error err_;  // guarded by mu_
  std::thread thread_;
};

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

  auto [stream_ctx, cancel] = WithCancel(ctx);
  std::optional<StdinPump> pump;
  if (req.stdin_source != nullptr) pump.emplace(stream_ctx, cancel, req.stdin_source, conn.get());

  ExecDemux demux(req.stdout_sink, req.stderr_sink);
  Error err;
  for (;;) {
    Result<websocket::Message> msg = conn->Receive(stream_ctx);
    if (!msg.ok()) {
      const auto* closed = As<websocket::ClosedByPeer>(msg.error());
      if (closed != nullptr && (closed->Code() == 1000 || closed->Code() == 1005)) break;
      if (Is(msg.error(), websocket::PeerSilent())) {
        err = WithKind(msg.error(), ErrConnectionUnexpectedlyTerminated());
      } else {
        err = msg.error();
      }
      break;
    }
    err = demux.Feed(msg->data);
    if (err) break;
  }
  cancel();
  if (pump) {
    pump->Join();
    if (Error pump_err = pump->Err()) return pump_err;
  }
  if (err) return ctx.Done() ? ctx.Err() : err;
  return demux.Finish();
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
