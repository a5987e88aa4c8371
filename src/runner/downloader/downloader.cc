/*
 * Downloads a binary into a per-version path, hashing it with SHA-256 as it streams to a temporary
 * file, and publishes it only once the digest matches. New turns the configured directory, or a
 * fresh temporary one, into a path pattern with one "%s", and PathFor fills that pattern from a
 * version key. Download retries FetchAndVerify, which writes through HashingFile, and then renames
 * the file into place, syncs its directory and repoints the sibling link. RedactURL keeps URL
 * credentials out of spans and errors.
 */
#include "runner/downloader/downloader.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/backoff.h"
#include "common/httpclient/download.h"
#include "common/o11y/o11y.h"
#include "common/sink.h"

namespace quillbay::downloader {
namespace {

namespace fs = std::filesystem;

constexpr char kBinaryName[] = "quillbay-agent";
constexpr char kLinkStem[] = "quillbay";
// Counts tries, not retries: the eleventh failed FetchAndVerify is made permanent, so at most 11
// requests are made.
constexpr int kMaxTries = 11;
constexpr Duration kRetryInterval = std::chrono::seconds(1);

Error ErrnoError(int err) { return Error::New(std::strerror(err)); }

Error MkdirAll(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::New(ec.message());
  // create_directories uses 0777 less the umask; ours are 0755 like the binaries in them.
  fs::permissions(dir, fs::perms(0755), ec);
  return Error();
}

// Counts non-overlapping occurrences, resuming the search after each match; "a/%s/%s" gives 2.
// PathFor uses this to decide whether the pattern can be filled.
size_t CountOf(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

// Writes and hashes the body as it arrives; no byte is held beyond the transport's read buffer.
class HashingFile final : public Sink {
 public:
  // The digest starts here and is finished by HexDigest. HashingFile neither opens nor closes fd_,
  // which the caller owns.
  explicit HashingFile(int fd) : fd_(fd), md_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(md_, EVP_sha256(), nullptr);
  }
  ~HashingFile() { EVP_MD_CTX_free(md_); }
  HashingFile(const HashingFile&) = delete;
  HashingFile& operator=(const HashingFile&) = delete;

  // The whole chunk is hashed once before it is written. A short write only skips past the bytes
  // written and loops, and EINTR retries, so success means every byte was handed to the file. A
  // failure is also kept in write_error_ so the caller can tell it apart from a transport error.
  Error Write(std::string_view chunk) override {
    EVP_DigestUpdate(md_, chunk.data(), chunk.size());
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error_ = ErrnoError(errno);
        return write_error_;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }

  // The error of the failed write, if one failed.
  const Error& WriteError() const { return write_error_; }

  // Finalizes the digest, so it belongs after the whole body. Each byte becomes two lower-case
  // digits (0xa7 gives "a7"), which makes 64 characters for SHA-256; only a lower-case checksum
  // can therefore be equal.
  std::string HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0xf];
    }
    return out;
  }

 private:
  int fd_;
  EVP_MD_CTX* md_;
  Error write_error_;
};

// Replaces (or makes) the "quillbay" link beside the binary; the rename makes the switch atomic.
Error CreateQuillbaySymlink(const std::string& binary) {
  const fs::path path(binary);
  // The link is "quillbay" plus the binary's extension, so ".../quillbay-agent" gets
  // ".../quillbay".
  const fs::path link = path.parent_path() / (kLinkStem + path.extension().string());
  const fs::path tmp_link = link.string() + ".tmp";
  std::error_code ec;
  // A stale temporary link would make create_symlink fail, so it is removed first. Its error is
  // ignored because usually there is nothing to remove.
  fs::remove(tmp_link, ec);
  fs::create_symlink(path, tmp_link, ec);
  // Renaming over an existing link replaces it in one step, so readers see the old target or the
  // new one, never no link.
  if (!ec) fs::rename(tmp_link, link, ec);
  if (ec) {
    fs::remove(tmp_link, ec);
    return Errorf("could not create link {}: {}", link.string(), ec.message());
  }
  return Error();
}

// Best effort: it makes the rename into place durable when it can, but a failure to open or sync
// does not fail the download.
void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string RedactURL(const std::string& url) {
  std::string out = url;
  // Release addresses may be pre-signed: the query and any user information are credentials.
  if (const size_t q = out.find_first_of("?#"); q != std::string::npos) {
    out = out.substr(0, q) + "?REDACTED";
  }
  const size_t scheme = out.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t at = out.find('@', host);
  if (at == std::string::npos || at > out.find('/', host)) return out;
  return out.substr(0, host) + "REDACTED" + out.substr(at);
}

// Each "::" becomes "_" and empty parts survive, so "a::::b" gives "a__b".
std::string VersionDirName(const std::string& key) {
  std::string out;
  size_t start = 0;
  for (size_t at = key.find("::"); at != std::string::npos; at = key.find("::", start)) {
    out.append(key, start, at - start).append("_");
    start = at + 2;
  }
  return out.append(key, start, std::string::npos);
}

// The transport is the configured one or a new libcurl one, shared by every download of this
// Downloader.
Result<std::unique_ptr<Downloader>> Downloader::New(DownloaderConfig config) {
  std::unique_ptr<Downloader> d(new Downloader(std::move(config)));
  d->transport_ = d->config_.transport;
  if (!d->transport_) d->transport_ = httpclient::NewCurlTransport({.ca_file = d->config_.ca_file});
  const std::string& configured = d->config_.directory;
  if (!configured.empty()) {
    // Only the part before "%s" is created here; per-version directories are made per try. For
    // "x/agents/%s/v" this creates "x/agents/", and FetchAndVerify later creates
    // ".../linux_amd64_1.2.3/v".
    const size_t at = configured.find("%s");
    const std::string base = at == std::string::npos ? configured : configured.substr(0, at);
    if (!base.empty()) {
      if (Error err = MkdirAll(base)) return Wrap(err, "could not create bin dir");
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(configured, ec);
    // When no absolute path can be formed, the configured one is used as given.
    const fs::path root = ec ? fs::path(configured) : absolute;
    // A plain directory gets "/%s/quillbay-agent" appended; a pattern gets only the binary name,
    // so "x/agents/%s/v" becomes "<absolute>/x/agents/%s/v/quillbay-agent".
    d->pattern_ = at == std::string::npos ? (root / "%s" / kBinaryName).string()
                                          : (root / kBinaryName).string();
    return d;
  }
  std::error_code ec;
  const fs::path tmp_root = fs::temp_directory_path(ec);
  std::string tmpl = ((ec ? fs::path("/tmp") : tmp_root) / "quillbay-runnerXXXXXX").string();
  // mkdtemp fills the trailing XXXXXX in tmpl in place and creates the directory with mode 0700,
  // hence the chmod to 0755.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Wrap(ErrnoError(errno), "could not create temp dir");
  }
  if (::chmod(tmpl.c_str(), 0755) != 0) {
    return Wrap(ErrnoError(errno), "could not set permissions on temp dir");
  }
  d->dir_ = tmpl;
  d->pattern_ = (fs::path(tmpl) / "%s" / kBinaryName).string();
  return d;
}

std::string Downloader::PathFor(const std::string& key) const {
  // With no "%s", or more than one, the pattern is used literally, so every key maps to the same
  // path.
  if (CountOf(pattern_, "%s") != 1) return pattern_;
  const size_t at = pattern_.find("%s");
  return pattern_.substr(0, at) + VersionDirName(key) + pattern_.substr(at + 2);
}

Error Downloader::FetchAndVerify(const Context& ctx, const std::string& url,
                                 const std::string& checksum, const std::string& tmp_path) {
  if (Error err = MkdirAll(fs::path(tmp_path).parent_path().string())) {
    return Wrap(err, "could not create directory");
  }
  // A fresh file every try: a leftover of a crash (or anything else of that name) is dropped,
  // and O_EXCL never follows a link planted there. Not executable until verified.
  ::unlink(tmp_path.c_str());
  const int fd = ::open(tmp_path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return Wrap(ErrnoError(errno), "could not create file");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  HashingFile file(fd);
  httpclient::DownloadOptions options;
  options.timeout = config_.timeout;
  options.user_agent = config_.user_agent;
  options.transport = transport_;
  Error err = httpclient::Download(ctx, url, file, options);
  // Checked before err, because a failed write also surfaces from Download; reporting it here
  // names the file rather than the URL.
  if (file.WriteError()) {
    return Wrapf(file.WriteError(), "could not write file \"{}\"", tmp_path);
  }
  if (err) return Wrapf(err, "could not get URL \"{}\"", RedactURL(url));
  // The flush comes before the checksum and chmod, so a binary that becomes executable and is
  // renamed into place is already on disk.
  if (::fsync(fd) != 0) {
    return Wrapf(ErrnoError(errno), "could not write file \"{}\"", tmp_path);
  }
  const std::string got = file.HexDigest();
  if (got != checksum) {
    return Errorf("sha265(\"{}\")!=\"{}\": got \"{}\"", tmp_path, checksum, got);
  }
  // fchmod acts on the descriptor that was hashed, so the mode changes on exactly the verified
  // file.
  if (::fchmod(fd, 0755) != 0) {
    return Wrapf(ErrnoError(errno), "could not write file \"{}\"", tmp_path);
  }
  return Error();
}

Result<std::string> Downloader::Download(const Context& parent, const std::string& url,
                                         const std::string& checksum, const std::string& key) {
  auto started = o11y::StartSpan(parent, "downloader: download");  // captured below
  const Context& ctx = started.first;
  const o11y::SpanPtr& span = started.second;
  span->AddField("url", RedactURL(url));
  span->AddField("checksum", checksum);
  Error err;
  // Both paths derive from the key, so concurrent downloads of distinct keys touch distinct files.
  const std::string path = PathFor(key);
  const std::string tmp_path = path + ".tmp";
  Clock& clock = config_.clock ? *config_.clock : Clock::Real();
  // A URL without "://" fails at once, with no request and no retry.
  if (url.find("://") == std::string::npos) {
    err = Errorf("cannot parse URL: invalid URL \"{}\"", RedactURL(url));
  } else {
    // A fixed pause between tries: no growth, no jitter.
    ExponentialBackOff backoff({.initial_interval = kRetryInterval,
                                .randomization_factor = 0,
                                .multiplier = 1,
                                .max_interval = kRetryInterval},
                               clock);
    int tries = 0;
    err = Retry(ctx, backoff, clock, [&]() -> Error {
      Error failed = FetchAndVerify(ctx, url, checksum, tmp_path);
      if (!failed) return failed;
      // A download cut short by the context reports the context's own error, untried again.
      if (Error ended = ctx.Err()) return Permanent(ended);
      if (++tries == kMaxTries) return Permanent(failed);
      return failed;
    });
  }
  if (!err) {
    // The span's own "duration_ms" (set when it ends) is the timer's value.
    span->RecordMetric(o11y::Timing("download_duration"));
    std::error_code ec;
    // The rename publishes the verified, executable binary in one step, replacing any older file
    // at path.
    fs::rename(tmp_path, path, ec);
    if (ec) {
      err = Errorf("could not move {} into place: {}", path, ec.message());
    } else {
      SyncDirectory(fs::path(path).parent_path().string());
      err = CreateQuillbaySymlink(path);
    }
  }
  // Any failure, including the rename or the link, removes the temporary file, so a failed
  // Download leaves no ".tmp" behind.
  if (err) {
    ::unlink(tmp_path.c_str());
    o11y::End(span, &err);
    return err;
  }
  o11y::End(span, nullptr);
  return path;
}

}  // namespace quillbay::downloader
