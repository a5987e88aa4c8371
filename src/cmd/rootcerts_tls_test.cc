// TLS handshakes through the trust installed for every HTTP client: the built-in roots must be
// enough on a host whose own store is empty, and old protocol versions are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "cmd/rootcerts.h"
#include "common/httpclient/client.h"
#include "common/httpclient/test_server.h"
#include "common/httpclient/tls.h"

namespace quillbay::cmd {
namespace {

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
    httpclient::SetTrustHook(nullptr);
    std::filesystem::remove_all(empty_dir_);
  }

  // Trusts exactly the roots of table (as the built-in roots would be) for every connection.
  void TrustOnly(const std::vector<rootcerts::Cert>& table) {
    auto pool = std::make_shared<std::vector<rootcerts::X509Ptr>>(
        rootcerts_internal::BuildPool(Context::Background(), table));
    httpclient::SetTrustHook([pool](void* ssl_ctx) {
      rootcerts_internal::ApplyPool(*pool, static_cast<SSL_CTX*>(ssl_ctx));
    });
  }

  Error Get(const std::string& base_url, const std::string& ca_file = "") {
    auto client = httpclient::New({.name = "trust-test", .base_url = base_url, .ca_file = ca_file});
    return client->Call(Context::Background(),
                        httpclient::NewRequest("GET", "/ping", {httpclient::NoRetry()}));
  }

  std::filesystem::path empty_dir_;
};

TEST_F(TrustTest, ABuiltInRootIsEnoughWithAnEmptySystemStore) {
  httpclient::testing::TestServer server;
  server.Script("/ping", {{.status = 200}});
  std::vector<uint8_t> der = DerOfPemFile(server.CAFile());
  ASSERT_FALSE(der.empty());
  TrustOnly({{"Test Root", "1", rootcerts::kServerAuth, der}});
  EXPECT_FALSE(Get(server.BaseURL()));
}

TEST_F(TrustTest, AServerOutsideThePoolIsRefused) {
  httpclient::testing::TestServer server;
  httpclient::testing::TestServer other;  // its CA is trusted instead
  server.Script("/ping", {{.status = 200}});
  TrustOnly({{"Other Root", "2", rootcerts::kServerAuth, DerOfPemFile(other.CAFile())}});
  Error err = Get(server.BaseURL());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("httpclient do: "));
  // An e-mail-only root never vouches for a TLS server.
  TrustOnly({{"Mail Root", "3", rootcerts::kEmailProtection, DerOfPemFile(server.CAFile())}});
  EXPECT_TRUE(Get(server.BaseURL()));
}

TEST_F(TrustTest, ATLS11OnlyServerIsRefused) {
  httpclient::testing::TestServer old({.max_tls_version = "1.1"});
  old.Script("/ping", {{.status = 200}});
  TrustOnly({{"Test Root", "1", rootcerts::kServerAuth, DerOfPemFile(old.CAFile())}});
  Error err = Get(old.BaseURL());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("httpclient do: "));
  EXPECT_TRUE(old.Requests().empty());
}

}  // namespace
}  // namespace quillbay::cmd
