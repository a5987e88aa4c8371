#include "cmd/rootcerts.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cmd/rootcerts_testing.h"
#include "common/httpclient/tls.h"
#include "common/o11y/testing.h"

namespace quillbay::cmd {
namespace {

using o11y::testing::RecordingProvider;
using rootcerts::Cert;
using testing::NewTestCA;
using testing::SslCtxPtr;
using testing::TrustedBy;

constexpr const char* kSpan = "rootcerts: load system roots";
constexpr const char* kWarning = "Unable to load system cert pool; using internal cert pool";

// The "system" store of this process, in place before the pool is first built: CA A in the
// bundle file, CA B under its hash name in the directory, CA C in the directory under a name
// OpenSSL never looks up, and CA D nowhere.
class SystemStore : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* cn :
         {"Test System CA A", "Test System CA B", "Test Stray CA C", "Test Unknown CA D"}) {
      cas.push_back(NewTestCA(cn));
      ASSERT_NE(cas.back(), nullptr);
    }
    std::filesystem::path file = dir.path() / "bundle.pem";
    std::filesystem::path certs = dir.path() / "certs";
    std::filesystem::create_directory(certs);
    ASSERT_TRUE(testing::AppendPem(file, cas[0].get()));
    char hash[16];
    std::snprintf(hash, sizeof(hash), "%08lx.0", X509_subject_name_hash(cas[1].get()));
    ASSERT_TRUE(testing::AppendPem(certs / hash, cas[1].get()));
    ASSERT_TRUE(testing::AppendPem(certs / "stray.pem", cas[2].get()));
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    setenv("SSL_CERT_DIR", certs.c_str(), 1);
  }

  testing::TempDir dir;
  std::vector<rootcerts::X509Ptr> cas;
};

SystemStore* const store =
    static_cast<SystemStore*>(::testing::AddGlobalTestEnvironment(new SystemStore));

size_t ServerAuthCount(std::span<const Cert> certs) {
  size_t n = 0;
  for (const Cert& c : certs) n += (c.trust & rootcerts::kServerAuth) ? 1 : 0;
  return n;
}

bool Contains(std::span<const rootcerts::X509Ptr> pool, X509* cert) {
  for (const auto& c : pool) {
    if (X509_cmp(c.get(), cert) == 0) return true;
  }
  return false;
}

// A client TLS context as the HTTP client hands it to the trust hook.
SslCtxPtr HookedContext() {
  SslCtxPtr ssl_ctx(SSL_CTX_new(TLS_client_method()));
  auto hook = httpclient::internal::CurrentTrustHook();
  if (ssl_ctx && hook) (*hook)(ssl_ctx.get());
  return ssl_ctx;
}

TEST(UpdateDefaultTransportTest, BuildsThePoolOnceAndReusesIt) {
  auto provider = std::make_shared<RecordingProvider>();
  Context ctx = o11y::WithProvider(Context::Background(), provider);
  ASSERT_FALSE(UpdateDefaultTransport(ctx));
  std::span<const rootcerts::X509Ptr> first = RootPool();
  // The system store holds A and B; the stray file is not a hash-named entry.
  EXPECT_EQ(first.size(), 2 + ServerAuthCount(rootcerts::Certs()));

  // Even with the system store gone, a second call keeps the pool it built.
  setenv("SSL_CERT_FILE", "/nonexistent/bundle.pem", 1);
  EXPECT_FALSE(UpdateDefaultTransport(ctx));
  setenv("SSL_CERT_FILE", (store->dir.path() / "bundle.pem").c_str(), 1);
  std::span<const rootcerts::X509Ptr> second = RootPool();
  EXPECT_EQ(second.data(), first.data());
  EXPECT_EQ(second.size(), first.size());
  EXPECT_TRUE(provider->SpansNamed(kSpan).empty());
}

TEST(UpdateDefaultTransportTest, HookTrustsSystemAndBuiltInRootsOnly) {
  ASSERT_FALSE(UpdateDefaultTransport(Context::Background()));
  SslCtxPtr ssl_ctx = HookedContext();
  ASSERT_NE(ssl_ctx, nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ssl_ctx.get()), TLS1_2_VERSION);

  struct Case {
    const char* name;
    X509* cert;
    bool trusted;
  } cases[] = {
      {"system bundle file", store->cas[0].get(), true},
      {"system directory, hash name", store->cas[1].get(), true},
      {"system directory, other name", store->cas[2].get(), false},
      {"unknown CA", store->cas[3].get(), false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(static_cast<bool>(TrustedBy(ssl_ctx.get(), tc.cert)), tc.trusted) << tc.name;
  }
  testing::ExpectTrustsEveryBuiltInRoot(ssl_ctx.get());
}

TEST(ApplyPoolTest, ReplacesRootsKeepsVerifyFlagsAndOnlyRaisesMinimumVersion) {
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
    // What the client had trusted before is dropped; its verification flags stay.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ssl_ctx.get()), store->cas[3].get());
    X509_STORE_set_flags(SSL_CTX_get_cert_store(ssl_ctx.get()), X509_V_FLAG_PARTIAL_CHAIN);

    std::vector<rootcerts::X509Ptr> pool;
    X509_up_ref(store->cas[0].get());
    pool.emplace_back(store->cas[0].get());
    rootcerts_internal::ApplyPool(pool, ssl_ctx.get());

    EXPECT_EQ(SSL_CTX_get_min_proto_version(ssl_ctx.get()), tc.want);
    EXPECT_TRUE(TrustedBy(ssl_ctx.get(), store->cas[0].get()));
    EXPECT_FALSE(TrustedBy(ssl_ctx.get(), store->cas[3].get()));
    X509_VERIFY_PARAM* param = X509_STORE_get0_param(SSL_CTX_get_cert_store(ssl_ctx.get()));
    EXPECT_NE(X509_VERIFY_PARAM_get_flags(param) & X509_V_FLAG_PARTIAL_CHAIN, 0u);
  }
}

TEST(BuildPoolTest, AddsOnlyServerAuthenticationRootsInTableOrder) {
  std::span<const Cert> builtins = rootcerts::Certs();
  ASSERT_GE(builtins.size(), 3u);
  const Cert table[] = {
      {"E-mail only", "1", rootcerts::kEmailProtection, builtins[0].der},
      {"Both", "2", rootcerts::kServerAuth | rootcerts::kEmailProtection, builtins[1].der},
      {"Server only", "3", rootcerts::kServerAuth, builtins[2].der},
  };
  std::vector<rootcerts::X509Ptr> pool =
      rootcerts_internal::BuildPool(Context::Background(), table);
  ASSERT_EQ(pool.size(), 4u);  // system A and B, then the two server roots
  EXPECT_EQ(X509_cmp(pool[2].get(), builtins[1].X509Cert()->get()), 0);
  EXPECT_EQ(X509_cmp(pool[3].get(), builtins[2].X509Cert()->get()), 0);
  EXPECT_FALSE(Contains(pool, builtins[0].X509Cert()->get()));
}

// Restores an environment variable at the end of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BuildPoolTest, UnusableSystemStoreWarnsAndLeavesBuiltInRoots) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "empty");
  std::ofstream(dir.path() / "empty.pem").close();
  std::ofstream(dir.path() / "junk.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n";
  struct Case {
    const char* name;
    std::string file, dirs;
  } cases[] = {
      {"missing", "/nonexistent/bundle.pem", "/nonexistent/certs"},
      {"empty", (dir.path() / "empty.pem").string(), (dir.path() / "empty").string()},
      {"junk", (dir.path() / "junk.pem").string(), ":" + (dir.path() / "empty").string() + ":"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedEnv file("SSL_CERT_FILE", tc.file);
    ScopedEnv dirs("SSL_CERT_DIR", tc.dirs);
    auto provider = std::make_shared<RecordingProvider>();
    Context ctx = o11y::WithProvider(Context::Background(), provider);
    std::vector<rootcerts::X509Ptr> pool = rootcerts_internal::BuildPool(ctx, rootcerts::Certs());
    EXPECT_EQ(pool.size(), ServerAuthCount(rootcerts::Certs()));
    auto spans = provider->SpansNamed(kSpan);
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].Text("warning"), kWarning);
    EXPECT_EQ(spans[0].Text("result"), "success");
    EXPECT_EQ(spans[0].Text("app.cert_file"), tc.file);
  }
}

TEST(BuildPoolDeathTest, UnparseableBuiltInRootStopsTheProcess) {
  const uint8_t junk[] = {0x30, 0x01, 0x00};
  const Cert table[] = {{"Broken \"Root\"", "42", rootcerts::kServerAuth, junk}};
  EXPECT_DEATH(rootcerts_internal::BuildPool(Context::Background(), table),
               "unexpected failure parsing certificate \"Broken \\\\\"Root\\\\\"\"/42: x509: ");
}

}  // namespace
}  // namespace quillbay::cmd
