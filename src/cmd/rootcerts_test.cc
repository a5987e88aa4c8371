/*
 * Tests UpdateDefaultTransport against a fake system store that the tls testing library registers
 * during static initialization, before any test runs. The first test counts the pool and shows
 * that a later call reuses it. The second checks which certificates a configured OpenSSL context
 * trusts and that its minimum protocol is TLS 1.2.
 */
#include "cmd/rootcerts.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <span>

#include "common/o11y/testing.h"
#include "common/tls/testing.h"
#include "common/tls/tls.h"

namespace quillbay::cmd {
namespace {

using o11y::testing::RecordingProvider;
using rootcerts::Cert;
using tls::testing::SslCtxPtr;
using tls::testing::TrustedBy;

constexpr const char* kSpan = "rootcerts: load system roots";

tls::testing::FakeSystemStore* const store = tls::testing::RegisterFakeSystemStore();

// Counts the built-in entries marked for server authentication, because only those are expected in
// the pool.
size_t ServerAuthCount(std::span<const Cert> certs) {
  size_t n = 0;
  for (const Cert& c : certs) n += (c.trust & rootcerts::kServerAuth) ? 1 : 0;
  return n;
}

TEST(UpdateDefaultTransportTest, BuildsThePoolOnceAndReusesIt) {
  auto provider = std::make_shared<RecordingProvider>();
  Context ctx = o11y::WithProvider(Context::Background(), provider);
  ASSERT_FALSE(UpdateDefaultTransport(ctx));
  std::shared_ptr<const tls::RootPool> first = tls::InstalledRoots();
  ASSERT_NE(first, nullptr);
  // The system store holds A and B; the stray file is not a hash-named entry.
  EXPECT_EQ(first->size(), 2 + ServerAuthCount(rootcerts::Certs()));

  // Even with the system store gone, a second call keeps the pool it built.
  setenv("SSL_CERT_FILE", "/nonexistent/bundle.pem", 1);
  // Without a cached pool, clearing the installed one and breaking the bundle path would force a
  // rebuild; instead the call reinstalls the same pool object.
  tls::InstallRoots(nullptr);
  EXPECT_FALSE(UpdateDefaultTransport(ctx));
  // Restores the bundle path so the next test in this binary sees the fake store again.
  setenv("SSL_CERT_FILE", store->bundle().c_str(), 1);
  EXPECT_EQ(tls::InstalledRoots(), first);
  EXPECT_TRUE(provider->SpansNamed(kSpan).empty());
}

TEST(UpdateDefaultTransportTest, TrustsSystemAndBuiltInRootsOnly) {
  ASSERT_FALSE(UpdateDefaultTransport(Context::Background()));
  SslCtxPtr ssl_ctx = tls::testing::ConfiguredContext();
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
  // Only hash-named files in the system directory are loaded, so the third CA is refused even
  // though it sits in that directory.
  for (const Case& tc : cases) {
    EXPECT_EQ(static_cast<bool>(TrustedBy(ssl_ctx.get(), tc.cert)), tc.trusted) << tc.name;
  }
  tls::testing::ExpectTrustsEveryBuiltInRoot(ssl_ctx.get());
}

}  // namespace
}  // namespace quillbay::cmd
