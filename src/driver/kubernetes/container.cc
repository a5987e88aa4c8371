/*
 * Runs commands in a pod's container and copies files into it through an exec function. A
 * ContainerChannel is built with that function, a namespace, an optional user and stdio. Setup
 * must come first: it binds the pod and container, drops the user if su fails, picks bash or sh,
 * and decides whether output is teed to PID 1's stdout. Cmd wraps each line so that reaching its
 * end exits with status 200, which Exec maps to success. CopyTo streams a local file through cat
 * while hashing it, then verifies the copy with sha256sum in the container.
 */
#include "driver/kubernetes/container.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/o11y/o11y.h"

namespace quillbay::driver::kubernetes {

namespace {

// The exit status that marks a wrapped command run to its end, so an exec that reports plain
// success means the script never reached its exit.
constexpr int kSentinel = 200;
constexpr const char* kBash = "/bin/bash";
constexpr const char* kSh = "/bin/sh";

// Joins with single spaces and no quoting; used only for error text.
std::string JoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// The directory part of a slash-separated path ("." when it has none).
std::string DirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // Trailing slashes of the directory part are trimmed but the root is kept: "/a//b" gives "/a",
  // and "/x" gives "/".
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() ? "/" : dir;
}

// Reads a file and hashes every byte handed out.
class HashingFileSource final : public k8s::Source {
 public:
  HashingFileSource(int fd, EVP_MD_CTX* md) : fd_(fd), md_(md) {}
  // Checks the context once per call and retries reads interrupted by signals. It hashes exactly
  // the bytes returned, so the digest covers what was sent, and returns 0 at end of file. The
  // descriptor and digest context belong to the caller.
  Result<std::size_t> Read(const Context& ctx, std::span<char> buf) override {
    if (Error err = ctx.Err()) return err;
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errorf("read: {}", std::strerror(errno));
      EVP_DigestUpdate(md_, buf.data(), static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  EVP_MD_CTX* md_;
};

}  // namespace

std::string ExecError::Message() const {
  return fmt::format("error executing command {}  : {}", cmd_, cause_.Message());
}

// The lambda holds its own copies of config and options, and each call runs k8s::Exec with them.
ExecFunc RealExec(k8s::RestConfig config, k8s::ExecOptions options) {
  return [config = std::move(config), options = std::move(options)](const Context& ctx,
                                                                    const k8s::ExecRequest& req) {
    return k8s::Exec(ctx, config, req, options);
  };
}

ContainerChannel::ContainerChannel(ExecFunc exec, std::string ns, std::string user,
                                   std::shared_ptr<k8s::Source> stdin_source, SinkPtr stdout_sink,
                                   SinkPtr stderr_sink)
    : exec_(std::move(exec)),
      ns_(std::move(ns)),
      user_(std::move(user)),
      stdin_(std::move(stdin_source)),
      stdout_(std::move(stdout_sink)),
      stderr_(std::move(stderr_sink)) {}

// Maps results as follows: success is an error when the sentinel was expected, exit status 200 is
// success, a terminated connection is returned unwrapped so callers can match it, and anything
// else becomes an ExecError naming the command.
Error ContainerChannel::Exec(const Context& ctx, const std::vector<std::string>& words,
                             bool expect_sentinel, k8s::Source* in, Sink* out, Sink* err) {
  k8s::ExecRequest req{.ns = ns_,
                       .pod = pod_,
                       .container = name_,
                       .command = words,
                       .stdin_source = in,
                       .stdout_sink = out,
                       .stderr_sink = err,
                       .tty = false};
  Error result = exec_(ctx, req);
  if (!result) {
    // Without the sentinel's status the command's end was never seen.
    if (expect_sentinel) return k8s::ErrConnectionUnexpectedlyTerminated();
    return Error();
  }
  if (const auto* exit = As<k8s::ExitCodeError>(result);
      exit != nullptr && exit->Code() == kSentinel) {
    return Error();
  }
  if (Is(result, k8s::ErrConnectionUnexpectedlyTerminated())) return result;
  return Error::Make<ExecError>(JoinWords(words), result);
}

Error ContainerChannel::Cmd(const Context& ctx, const std::string& line) {
  // The shell is empty until Setup picks one, so calling Cmd first ends the process.
  if (shell_.empty()) {
    std::fprintf(stderr, "Setup not called yet\n");
    std::abort();
  }
  std::string script = line;
  // Mirrors combined output into the container's main process stdout; pipefail keeps the command's
  // failure instead of tee's success.
  if (to_stdout_) script = "set -o pipefail ; " + script + " 2>&1 | tee /proc/1/fd/1";
  // An empty line becomes a bare "exit 200", which Setup uses as a probe. Otherwise a failing
  // command exits with its own status, e.g. "false" exits 1 and yields an ExecError.
  script = script.empty() ? fmt::format("exit {}", kSentinel)
                          : fmt::format("({}) && exit {}", script, kSentinel);
  std::vector<std::string> words =
      user_.empty() ? std::vector<std::string>{shell_, "-c", script}
                    : std::vector<std::string>{"/bin/su", "-s", shell_, "-c", script, user_};
  return Exec(ctx, words, true, stdin_.get(), stdout_.get(), stderr_.get());
}

void ContainerChannel::Setup(const Context& ctx, const std::string& pod, const std::string& name) {
  pod_ = pod;
  name_ = name;
  // A failed su probe is logged, and later commands run as the container's default user.
  if (!user_.empty()) {
    if (Error err = Exec(ctx, {"/bin/su", user_}, false, stdin_.get(), nullptr, nullptr)) {
      o11y::LogError(ctx, "exec: su error", err, {o11y::Field("user", user_)});
      user_.clear();
    }
  }
  // If bash cannot run the probe, the channel falls back to sh and turns teeing off.
  shell_ = kBash;
  if (Cmd(ctx, "")) {
    shell_ = kSh;
    to_stdout_ = false;
    return;
  }
  // Teeing is on only when PID 1's stdout is writable.
  to_stdout_ = !Cmd(ctx, "test -w /proc/1/fd/1");
}

// Steps: open, start the hash, create the parent directory, stream through cat, finish the hash,
// verify. The descriptor is closed on every path after open, and a close failure is only logged.
Error ContainerChannel::CopyTo(const Context& ctx, const std::string& src, const std::string& dst) {
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", src, std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Error result = [&]() -> Error {
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
      return Error::New("SHA-256 is not available");
    }
    std::string dir = DirOf(dst);
    if (Error err = Cmd(ctx, "mkdir -p " + dir)) {
      return Error::Make<ExecError>(JoinWords({"mkdir", "-p", dir}), err);
    }
    HashingFileSource source(fd, md.get());
    // Runs through WrappedCmdArr rather than Cmd, so no sentinel is expected and a normal zero
    // exit counts as success.
    std::vector<std::string> words = WrappedCmdArr("cat > " + dst, user_);
    if (Error err = Exec(ctx, words, false, &source, stdout_.get(), stderr_.get())) {
      // An existing ExecError is returned as is, so it is not wrapped twice.
      return As<ExecError>(err) != nullptr ? err : Error::Make<ExecError>(JoinWords(words), err);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    std::string hex;
    // Lowercase hex, two characters per byte, as sha256sum expects.
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    if (Error err = Cmd(ctx, ChecksumCmd(hex, dst))) return Wrap(err, "invalid checksum");
    return Error();
  }();
  if (::close(fd) != 0) {
    o11y::LogError(ctx, "error closing source file",
                   Errorf("close {}: {}", src, std::strerror(errno)));
  }
  return result;
}

// Runs line in sh with its stdout written into a FIFO in a fresh temporary directory, which a
// background cat reads. A trap removes the directory on exit, and the script exits with the status
// of the redirected command.
std::vector<std::string> WrappedCmdArr(const std::string& line, const std::string& user) {
  std::string script = fmt::format(
      "tmpdir=$(mktemp -dt quillbay.XXXXXX) ;\n"
      "trap 'rm -rf \"$tmpdir\"' EXIT ;\n"
      "pipe=\"$tmpdir\"/pipe ;\n"
      "mkfifo -m 600 \"$pipe\" ;\n"
      "cat < \"$pipe\" & ({}) > \"$pipe\" ;\n"
      "exit $?",
      line);
  if (user.empty()) return {kSh, "-c", script};
  return {"/bin/su", "-s", kSh, "-c", script, user};
}

// Builds a check line of hash, two spaces and path, fed to sha256sum -c on stdin; a mismatch gives
// a nonzero exit.
std::string ChecksumCmd(const std::string& hex_sha256, const std::string& path) {
  return fmt::format("printf \"{}  {}\" | sha256sum -c -", hex_sha256, path);
}

}  // namespace quillbay::driver::kubernetes
