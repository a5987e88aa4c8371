// TLS handshakes through the one trust set-up, by libcurl (the HTTP client) and by a plain
// OpenSSL client configured like a Beast connection: both must trust exactly the same servers,
// the built-in roots must be enough on a host whose own store is empty, and old protocol
// versions are refused.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/httpclient/client.h"
#include "common/httpclient/test_server.h"
#include "common/tls/roots.h"
#include "common/tls/testing.h"
#include "common/tls/tls.h"

namespace quillbay::tls {
namespace {

using httpclient::testing::ServerOptions;
using httpclient::testing::TestServer;
using ::testing::HasSubstr;

std::vector<uint8_t> DerOfPemFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// What a plain OpenSSL client got from a handshake and one GET.
struct RawOutcome {
  bool ok = false;              // the handshake passed and the server answered 200
  unsigned long ssl_error = 0;  // OpenSSL's first error code when the handshake failed
  std::string detail;           // a readable reason for a failure
};

// Connects to 127.0.0.1:port, shakes hands as host with a context set up by ConfigureContext
// (then adjusted by tweak, when given) and ConfigureConnection, and GETs /ping.
RawOutcome RawGet(int port, const std::string& host, const Options& options,
                  const std::function<void(SSL_CTX*)>& tweak = nullptr) {
  RawOutcome out;
  testing::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return {false, 0, "SSL_CTX_new"};
  if (Error err = ConfigureContext(ctx.get(), options)) return {false, 0, err.Message()};
  if (tweak) tweak(ctx.get());
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (Error err = ConfigureConnection(ssl.get(), host)) return {false, 0, err.Message()};

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) close(fd);
    return {false, 0, "connect"};
  }
  SSL_set_fd(ssl.get(), fd);
  ERR_clear_error();
  if (SSL_connect(ssl.get()) != 1) {
    out.ssl_error = ERR_peek_error();
    char text[256] = "";
    ERR_error_string_n(out.ssl_error, text, sizeof(text));
    out.detail = std::string(text) +
                 " (verify: " + X509_verify_cert_error_string(SSL_get_verify_result(ssl.get())) +
                 ")";
    ERR_clear_error();
    close(fd);
    return out;
  }
  const std::string request =
      "GET /ping HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) > 0) {
    char buf[512];
    for (int n; answer.find("\r\n") == std::string::npos &&
                (n = SSL_read(ssl.get(), buf, sizeof(buf))) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  SSL_shutdown(ssl.get());
  close(fd);
  out.ok = answer.starts_with("HTTP/1.1 200 ");
  out.detail = answer.substr(0, answer.find("\r\n"));
  return out;
}

class TrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    httpclient::testing::ClearProxyEnvironment();
    // A host without a trust store of its own.
    empty_dir_ = std::filesystem::path(::testing::TempDir()) / "empty-store";
    std::filesystem::create_directories(empty_dir_);
    setenv("SSL_CERT_FILE", (empty_dir_ / "none.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", empty_dir_.c_str(), 1);
  }
  void TearDown() override {
    InstallRoots(nullptr);
    std::filesystem::remove_all(empty_dir_);
  }

  // Trusts exactly the roots of table (as the built-in roots would be) for every connection.
  void TrustOnly(const std::vector<rootcerts::Cert>& table) {
    InstallRoots(std::make_shared<const RootPool>(BuildPool(Context::Background(), table)));
  }

  // A GET by the HTTP client (libcurl).
  Error Get(const std::string& base_url, const std::string& ca_file = "") {
    auto client = httpclient::New({.name = "trust-test", .base_url = base_url, .ca_file = ca_file});
    return client->Call(Context::Background(),
                        httpclient::NewRequest("GET", "/ping", {httpclient::NoRetry()}));
  }

  std::filesystem::path empty_dir_;
};

TEST_F(TrustTest, ABuiltInRootIsEnoughWithAnEmptySystemStore) {
  TestServer server;
  server.Script("/ping", {{.status = 200}});
  std::vector<uint8_t> der = DerOfPemFile(server.CAFile());
  ASSERT_FALSE(der.empty());
  TrustOnly({{"Test Root", "1", rootcerts::kServerAuth, der}});
  EXPECT_FALSE(Get(server.BaseURL()));
}

TEST_F(TrustTest, AServerOutsideThePoolIsRefused) {
  TestServer server;
  TestServer other;  // its CA is trusted instead
  server.Script("/ping", {{.status = 200}});
  TrustOnly({{"Other Root", "2", rootcerts::kServerAuth, DerOfPemFile(other.CAFile())}});
  Error err = Get(server.BaseURL());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("httpclient do: "));
  // An e-mail-only root never vouches for a TLS server.
  TrustOnly({{"Mail Root", "3", rootcerts::kEmailProtection, DerOfPemFile(server.CAFile())}});
  EXPECT_TRUE(Get(server.BaseURL()));
}

TEST_F(TrustTest, ARawOpenSSLClientTrustsExactlyWhatLibcurlTrusts) {
  TestServer server;
  TestServer other;
  const std::vector<uint8_t> server_ca = DerOfPemFile(server.CAFile());
  const std::vector<uint8_t> other_ca = DerOfPemFile(other.CAFile());
  struct Case {
    const char* name;
    std::optional<std::vector<rootcerts::Cert>> installed;  // nullopt: nothing installed
    std::string system_file;                                // empty: the empty store
    std::string ca_file;                                    // the caller's own bundle
    bool trusted;
  } cases[] = {
      {"the installed pool holds the server's CA",
       std::vector<rootcerts::Cert>{{"Server Root", "1", rootcerts::kServerAuth, server_ca}}, "",
       "", true},
      {"the installed pool holds another CA",
       std::vector<rootcerts::Cert>{{"Other Root", "2", rootcerts::kServerAuth, other_ca}}, "", "",
       false},
      {"the server's CA is trusted for e-mail only",
       std::vector<rootcerts::Cert>{{"Mail Root", "3", rootcerts::kEmailProtection, server_ca}}, "",
       "", false},
      {"nothing installed, the system store holds the CA", std::nullopt, server.CAFile(), "", true},
      {"nothing installed, an empty system store", std::nullopt, "", "", false},
      {"the caller's bundle, beside a pool without the CA",
       std::vector<rootcerts::Cert>{{"Other Root", "2", rootcerts::kServerAuth, other_ca}}, "",
       server.CAFile(), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.Reset();
    if (tc.installed) {
      TrustOnly(*tc.installed);
    } else {
      InstallRoots(nullptr);
    }
    testing::ScopedEnv system_file("SSL_CERT_FILE", tc.system_file.empty()
                                                        ? (empty_dir_ / "none.pem").string()
                                                        : tc.system_file);

    Error curl = Get(server.BaseURL(), tc.ca_file);
    EXPECT_EQ(!curl, tc.trusted) << curl.Message();
    RawOutcome raw = RawGet(server.Port(), "127.0.0.1", {.ca_file = tc.ca_file});
    EXPECT_EQ(raw.ok, tc.trusted) << raw.detail;
    EXPECT_EQ(server.Requests().size(), tc.trusted ? 2u : 0u);
  }
}

TEST_F(TrustTest, ARawClientChecksTheHostName) {
  TestServer server;  // its certificate is for 127.0.0.1 and localhost
  TrustOnly({{"Test Root", "1", rootcerts::kServerAuth, DerOfPemFile(server.CAFile())}});
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {{"127.0.0.1", true},      {"localhost", true},  {"LOCALHOST", true},
               {"other.example", false}, {"127.0.0.2", false}, {"[::1]", false}};
  for (const Case& tc : cases) {
    RawOutcome raw = RawGet(server.Port(), tc.host, {});
    EXPECT_EQ(raw.ok, tc.ok) << tc.host << ": " << raw.detail;
  }
  EXPECT_FALSE(Get("https://localhost:" + std::to_string(server.Port())));
}

TEST_F(TrustTest, ATLS11OnlyServerIsRefused) {
  TestServer old(ServerOptions{.max_tls_version = "1.1"});
  old.Script("/ping", {{.status = 200}});
  TrustOnly({{"Test Root", "1", rootcerts::kServerAuth, DerOfPemFile(old.CAFile())}});
  Error err = Get(old.BaseURL());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("httpclient do: "));
  EXPECT_TRUE(old.Requests().empty());

  RawOutcome raw = RawGet(old.Port(), "127.0.0.1", {});
  EXPECT_FALSE(raw.ok);
  EXPECT_THAT(ERR_GET_REASON(raw.ssl_error),
              ::testing::AnyOf(SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, SSL_R_UNSUPPORTED_PROTOCOL))
      << raw.detail;
  // The same client allowed TLS 1.1 gets through: the refusal is the rule's, not the server's.
  RawOutcome allowed = RawGet(old.Port(), "127.0.0.1", {}, [](SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  });
  EXPECT_TRUE(allowed.ok) << allowed.detail;
}

}  // namespace
}  // namespace quillbay::tls
