// Shared by the downloader tests: the HTTPS server, a scratch directory and binaries to serve.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/clock.h"
#include "common/httpclient/test_server.h"

namespace quillbay::downloader::testing {

// Lowercase hex, two characters per digest byte: 32 bytes give 64 characters for SHA-256.
inline std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// A file that cannot be opened gives an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat does not follow links, so a link counts as existing even when its target is gone.
inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Keeps permission, setuid, setgid and sticky bits. stat follows links, and the zeroed struct
// gives 0 if stat fails.
inline unsigned Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp fills in the X's in place, giving each fixture its own directory.
    char tmpl[] = "/tmp/qb-downloader-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing.
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Advances clock by one second whenever a one-second wait is pending, until done() holds.
template <typename Done>
void DriveRetries(SimulatedClock& clock, Done&& done) {
  while (!done()) {
    // The 20 ms timeout returns control to done() regularly; the clock moves only when a
    // one-second timer is actually pending.
    if (clock.AwaitTimerAt(clock.Now() + std::chrono::seconds(1), std::chrono::milliseconds(20))) {
      clock.Advance(std::chrono::seconds(1));
    }
  }
}

}  // namespace quillbay::downloader::testing
