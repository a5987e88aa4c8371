// Fetches one task-agent binary into its per-version directory and verifies it.
//
// A binary becomes executable at its final path only after its SHA-256 matched: it is written
// to "<path>.tmp" (not executable), flushed to disk, verified, made executable and renamed into
// place, and a "quillbay" link to it is put beside it. A crash or a full disk mid-transfer
// leaves only the ".tmp" file behind, which the next try replaces.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "common/duration.h"
#include "common/errors.h"
#include "common/httpclient/transport.h"

namespace quillbay::downloader {

struct DownloaderConfig {
  Duration timeout = std::chrono::seconds(30);  // per request, body included
  // Where binaries go: a directory (created), or a pattern with one "%s" for the per-version
  // directory name. Empty: a temporary directory of the downloader's own.
  std::string directory;
  std::string user_agent;
  // The transport of every download; its pool keeps a connection per host for the next one.
  // Absent: a libcurl transport of the downloader's own, trusting ca_file.
  std::shared_ptr<httpclient::Transport> transport;
  // Test seams: the CA bundle to trust, and the clock of the pauses between tries.
  std::string ca_file;
  Clock* clock = nullptr;
};

// url without its query and user information, for logs and errors.
std::string RedactURL(const std::string& url);

// "linux_amd64_1.2.3" for the key "linux::amd64::1.2.3".
std::string VersionDirName(const std::string& key);

class Downloader {
 public:
  // Creates the download directory (mode 0755, with parents) or the temporary one. Errors:
  // "could not create bin dir: ...", "could not create temp dir: ...", "could not set
  // permissions on temp dir: ...".
  static Result<std::unique_ptr<Downloader>> New(DownloaderConfig config);

  // Downloads url for the version key ("os::arch::version"), verifies it against checksum (64
  // lower-case hexadecimal digits) and returns the binary's absolute path. Up to 11 tries, 1
  // second apart on the clock; the last try's error, or the context's when it ends first.
  // Thread-safe for distinct keys.
  Result<std::string> Download(const Context& ctx, const std::string& url,
                               const std::string& checksum, const std::string& key);

  // Where the binary of key goes.
  std::string PathFor(const std::string& key) const;
  // The temporary directory made by New, or empty when a directory was configured.
  const std::string& TempDir() const { return dir_; }

 private:
  explicit Downloader(DownloaderConfig config) : config_(std::move(config)) {}
  Error FetchAndVerify(const Context& ctx, const std::string& url, const std::string& checksum,
                       const std::string& tmp_path);

  DownloaderConfig config_;
  std::shared_ptr<httpclient::Transport> transport_;
  std::string dir_;      // the temporary directory we made, or empty
  std::string pattern_;  // the binary's path with "%s" for the per-version directory name
};

}  // namespace quillbay::downloader
