/*
 * Tests how ConfigureContext chooses and installs trust, and how CheckOptions reports unusable
 * data. The trust order is checked: a caller's CA bundle first, then the roots installed for the
 * process, then the default store. Configuring a context replaces its roots but keeps its
 * verification callback and store flags, and it only ever raises the minimum version. Each
 * unusable CA or client-certificate input must give its own exact message. Installed roots are
 * process-wide, so the fixture clears them after every test.
 */
#include "common/tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/tls/testing.h"

namespace quillbay::tls {
namespace {

using rootcerts::X509Ptr;
using testing::SslCtxPtr;
using testing::TrustedBy;

// The default store of this process is the fake system store.
testing::FakeSystemStore* const store = testing::RegisterFakeSystemStore();

// Each certificate gets an extra reference before the pool takes it, so the pool holds one of its
// own next to the fake store's.
std::shared_ptr<const RootPool> PoolOf(std::vector<X509*> certs) {
  auto pool = std::make_shared<RootPool>();
  for (X509* cert : certs) {
    X509_up_ref(cert);
    pool->emplace_back(cert);
  }
  return pool;
}

class ConfigureContextTest : public ::testing::Test {
 protected:
  // InstallRoots changes what every later context trusts, so this keeps one test's pool from
  // leaking into the next.
  void TearDown() override { InstallRoots(nullptr); }
};

// The expected rows show the default store trusting A and B. Installed D alone gives D, and a
// bundle holding C wins over the installed D.
TEST_F(ConfigureContextTest, TrustsTheNamedBundleElseTheInstalledRootsElseTheDefaultStore) {
  testing::TempDir dir;
  const std::filesystem::path bundle = dir.path() / "c.pem";
  ASSERT_TRUE(testing::AppendPem(bundle, store->cas[2].get()));
  struct Case {
    const char* name;
    std::shared_ptr<const RootPool> installed;
    std::string ca_file;
    std::vector<bool> trusted;  // CAs A, B, C, D
  } cases[] = {
      {"nothing installed: the default store", nullptr, "", {true, true, false, false}},
      {"installed roots", PoolOf({store->cas[3].get()}), "", {false, false, false, true}},
      {"a bundle of the caller's",
       PoolOf({store->cas[3].get()}),
       bundle.string(),
       {false, false, true, false}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Set anew for each case because ConfigureContext reads the installed roots when it
    // configures, not later.
    InstallRoots(tc.installed);
    SslCtxPtr ssl_ctx = testing::ConfiguredContext({.ca_file = tc.ca_file});
    ASSERT_NE(ssl_ctx, nullptr);
    // i indexes both the store's CAs and trusted, and 'A' + i names the CA in failure messages.
    for (size_t i = 0; i < store->cas.size(); ++i) {
      EXPECT_EQ(static_cast<bool>(TrustedBy(ssl_ctx.get(), store->cas[i].get())), tc.trusted[i])
          << "CA " << static_cast<char>('A' + i);
    }
  }
}

int AcceptAll(int, X509_STORE_CTX*) { return 1; }

// A is installed; D is added to the context beforehand and must not survive the configuration.
TEST_F(ConfigureContextTest, ReplacesRootsKeepsVerifySettingsAndOnlyRaisesTheMinimumVersion) {
  InstallRoots(PoolOf({store->cas[0].get()}));
  struct Case {
    int before;
    int want;
  } cases[] = {
      {0, TLS1_2_VERSION}, {TLS1_VERSION, TLS1_2_VERSION}, {TLS1_3_VERSION, TLS1_3_VERSION}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.before);
    SslCtxPtr ssl_ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_NE(ssl_ctx, nullptr);
    SSL_CTX_set_min_proto_version(ssl_ctx.get(), tc.before);
    // Verification off but with a callback: configuring must switch the mode to peer verification
    // yet keep AcceptAll.
    SSL_CTX_set_verify(ssl_ctx.get(), SSL_VERIFY_NONE, &AcceptAll);
    // What the client had trusted before is dropped; its verification flags stay.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ssl_ctx.get()), store->cas[3].get());
    X509_STORE_set_flags(SSL_CTX_get_cert_store(ssl_ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);

    // An Error converts to false on success.
    ASSERT_FALSE(ConfigureContext(ssl_ctx.get()));

    EXPECT_EQ(SSL_CTX_get_min_proto_version(ssl_ctx.get()), tc.want);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ssl_ctx.get()), SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_verify_callback(ssl_ctx.get()), &AcceptAll);
    EXPECT_TRUE(TrustedBy(ssl_ctx.get(), store->cas[0].get()));
    EXPECT_FALSE(TrustedBy(ssl_ctx.get(), store->cas[3].get()));
    X509_VERIFY_PARAM* param = X509_STORE_get0_param(SSL_CTX_get_cert_store(ssl_ctx.get()));
    EXPECT_NE(X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_PARTIAL_CHAIN, 0u);
  }
}

// A missing path and an empty file fail alike, because a bundle that yields no certificate is
// refused rather than trusting nothing.
TEST_F(ConfigureContextTest, ABundleWithoutCertificatesIsAnError) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "empty.pem").close();
  for (const std::string& file :
       {std::string("/nonexistent/ca.pem"), (dir.path() / "empty.pem").string()}) {
    SCOPED_TRACE(file);
    SslCtxPtr ssl_ctx(SSL_CTX_new(TLS_client_method()));
    ASSERT_NE(ssl_ctx, nullptr);
    Error err = ConfigureContext(ssl_ctx.get(), {.ca_file = file});
    EXPECT_EQ(err.Message(), "tls: cannot load CA file \"" + file + "\"");
  }
}

// CA data in memory, a client certificate with its key, and the ways each can be unusable.
TEST_F(ConfigureContextTest, CAAndClientCertificateDataInMemory) {
  // key signs the client certificate; other only yields a well-formed key that does not match it.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> other(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_TRUE(key && other);
  // A self-signed certificate valid from a minute ago to an hour ahead, whose public key is key's.
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  ASSERT_NE(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  // Runs a PEM writer into a memory BIO and copies its bytes out before the BIO is freed.
  auto pem_of = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  };
  const std::string cert_pem = pem_of([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); });
  auto key_pem_of = [&](EVP_PKEY* k) {
    return pem_of(
        [&](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
  };
  X509Ptr ca = testing::NewTestCA("Memory CA");
  const std::string ca_pem = pem_of([&](BIO* b) { PEM_write_bio_X509(b, ca.get()); });

  // The CA comes as PEM text, so ca_pem applies because ca_file is empty.
  Options good{
      .ca_pem = ca_pem, .client_cert_pem = cert_pem, .client_key_pem = key_pem_of(key.get())};
  EXPECT_FALSE(CheckOptions(good));
  SslCtxPtr ssl_ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_FALSE(ConfigureContext(ssl_ctx.get(), good));
  EXPECT_TRUE(testing::InStore(ssl_ctx.get(), ca.get()));
  EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ssl_ctx.get()), cert.get()), 0);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ssl_ctx.get()), SSL_VERIFY_PEER);
  // The same context is configured again, showing that configuration can be repeated and that the
  // last options decide the verify mode.
  Options insecure = good;
  insecure.insecure_skip_verify = true;
  ASSERT_FALSE(ConfigureContext(ssl_ctx.get(), insecure));
  EXPECT_EQ(SSL_CTX_get_verify_mode(ssl_ctx.get()), SSL_VERIFY_NONE);

  // Each case breaks one input; CheckOptions finds it without any context being made.
  struct Case {
    Options options;
    std::string error;
  } cases[] = {
      {{.ca_pem = "not a certificate"}, "tls: no certificate in the CA data"},
      {{.client_cert_pem = "junk", .client_key_pem = good.client_key_pem},
       "tls: no certificate in the client certificate data"},
      {{.client_cert_pem = cert_pem, .client_key_pem = "junk"},
       "tls: no private key in the client key data"},
      {{.client_cert_pem = cert_pem, .client_key_pem = key_pem_of(other.get())},
       "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(CheckOptions(c.options).Message(), c.error);
  }
}

}  // namespace
}  // namespace quillbay::tls
