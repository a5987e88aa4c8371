// Download-and-verify of a 100 MiB task-agent binary over loopback HTTPS, end to end (request,
// TLS, write to disk, SHA-256, fsync, rename), against `sha256sum` of the same file read from
// disk in the same run. Targets: at least 0.5 of sha256sum's throughput; peak memory growth
// (RSS high-water mark) under 1 MiB, since no binary is held in memory.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/httpclient/test_server.h"
#include "runner/downloader/downloader.h"

namespace {

constexpr size_t kSize = 100u << 20;
constexpr int kRounds = 3;

long HighWaterKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  using namespace quillbay;  // NOLINT
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
  char tmpl[] = "/tmp/qb-download-bench-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string source = dir + "/source";

  // The binary to serve, written and hashed in 1 MiB pieces.
  std::string checksum;
  {
    std::mt19937_64 rng(42);
    std::vector<uint64_t> piece((1u << 20) / sizeof(uint64_t));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    FILE* out = std::fopen(source.c_str(), "wb");
    for (size_t done = 0; done < kSize; done += piece.size() * sizeof(uint64_t)) {
      for (auto& v : piece) v = rng();
      std::fwrite(piece.data(), sizeof(uint64_t), piece.size(), out);
      EVP_DigestUpdate(md, piece.data(), piece.size() * sizeof(uint64_t));
    }
    std::fclose(out);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    EVP_MD_CTX_free(md);
    for (unsigned int i = 0; i < len; ++i) checksum += fmt::format("{:02x}", digest[i]);
  }

  double best_sum = 1e9;
  const std::string cmd = "sha256sum " + source + " > /dev/null";
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "sha256sum failed\n");
      return 1;
    }
    best_sum = std::min(best_sum, Seconds(std::chrono::steady_clock::now() - start));
  }

  httpclient::testing::TestServer server;
  downloader::DownloaderConfig config;
  config.directory = dir + "/agents";
  config.ca_file = server.CAFile();
  auto d = downloader::Downloader::New(config);
  if (!d.ok()) {
    std::fprintf(stderr, "%s\n", d.error().Message().c_str());
    return 1;
  }
  // A small download first, so that one-time set-up (libcurl, OpenSSL) is not counted as growth.
  server.Script("/warm-up", {{200, "x"}});
  (void)(*d)->Download(Context::Background(), server.BaseURL() + "/warm-up",
                       "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881",
                       "linux::amd64::0");
  const long hwm_before = HighWaterKiB();
  double best_dl = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    server.Script("/agent", {{200, "", {{"X-Test-Body-File", source}}}});
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> path = (*d)->Download(Context::Background(), server.BaseURL() + "/agent",
                                              checksum, "linux::amd64::" + std::to_string(i));
    const double took = Seconds(std::chrono::steady_clock::now() - start);
    if (!path.ok()) {
      std::fprintf(stderr, "download failed: %s\n", path.error().Message().c_str());
      return 1;
    }
    best_dl = std::min(best_dl, took);
    std::filesystem::remove(*path);
  }
  const long hwm_after = HighWaterKiB();

  const double mib = static_cast<double>(kSize) / (1 << 20);
  std::printf("sha256sum from disk:       %7.1f MiB/s\n", mib / best_sum);
  std::printf("download and verify:       %7.1f MiB/s\n", mib / best_dl);
  std::printf("ratio (target >= 0.5):     %7.2f\n", best_sum / best_dl);
  std::printf("peak RSS growth (< 1 MiB): %7ld KiB (VmHWM %ld -> %ld KiB)\n",
              hwm_after - hwm_before, hwm_before, hwm_after);
  std::filesystem::remove_all(dir);
  return 0;
}
