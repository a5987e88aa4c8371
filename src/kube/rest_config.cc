#include "kube/rest_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/mutex.h"
#include "kube/credentials_internal.h"

namespace quillbay::k8s {

namespace {

class StaticSource final : public CredentialSource {
 public:
  explicit StaticSource(Credentials c) : c_(std::move(c)) {}
  Result<Credentials> Get(const Context&) override { return c_; }

 private:
  const Credentials c_;
};

// Go's texts for system errors are strerror's, starting in lower case.
std::string GoErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string_view TrimSpace(std::string_view s) {
  const char* space = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(space);
  return s.substr(begin, end - begin + 1);
}

Result<secret::String> ReadToken(const FileReader& read, const std::string& path) {
  Result<std::string> text = read(path);
  if (!text) return text.error();
  std::string_view token = TrimSpace(*text);
  if (token.empty()) return Errorf("read empty token from file \"{}\"", path);
  return secret::String(std::string(token));
}

class FileTokenSource final : public CredentialSource {
 public:
  FileTokenSource(std::string path, FileReader read, Clock& clock, Credentials base,
                  secret::String first)
      : path_(std::move(path)), read_(std::move(read)), clock_(clock), base_(std::move(base)) {
    token_ = std::move(first);
    read_at_ = clock_.Monotonic();
  }

  Result<Credentials> Get(const Context&) override {
    MutexLock lock(mu_);
    if (!token_ || clock_.Since(read_at_) >= internal::kTokenFileRefresh) {
      Result<secret::String> token = ReadToken(read_, path_);
      if (token) {
        token_ = std::move(*token);
        read_at_ = clock_.Monotonic();
      } else if (!token_) {
        return token.error();
      }
      // Otherwise the file is being replaced or briefly unreadable: the previous token is at
      // most a minute old and the server will say when it no longer holds.
    }
    Credentials c = base_;
    c.bearer_token = *token_;
    return c;
  }

  void Invalidate() override {
    MutexLock lock(mu_);
    token_.reset();
  }

 private:
  const std::string path_;
  const FileReader read_;
  Clock& clock_;
  const Credentials base_;
  Mutex mu_;
  std::optional<secret::String> token_ GUARDED_BY(mu_);  // empty after Invalidate
  MonoTime read_at_ GUARDED_BY(mu_);                     // when token_ was read
};

}  // namespace

std::shared_ptr<CredentialSource> StaticCredentials(Credentials c) {
  return std::make_shared<StaticSource>(std::move(c));
}

namespace internal {

Result<std::string> ReadFileText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, GoErrnoText(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Errorf("read {}: {}", path, GoErrnoText(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Result<std::shared_ptr<CredentialSource>> FileTokenCredentials(std::string path, Clock& clock,
                                                               Credentials base, FileReader read) {
  if (!read) read = ReadFileText;
  Result<secret::String> first = ReadToken(read, path);
  if (!first) return first.error();
  return std::shared_ptr<CredentialSource>(std::make_shared<FileTokenSource>(
      std::move(path), std::move(read), clock, std::move(base), std::move(*first)));
}

}  // namespace internal

}  // namespace quillbay::k8s
