/*
 * Tests BuildPool against the fake system store: a bundle file holding CA A, a hash-named
 * directory file holding CA B and a stray file holding CA C. The tests check three things. The
 * pool lists system roots first, then the server-authentication built-ins in table order. An
 * unusable system store logs one warning span and leaves only the built-ins. A built-in root that
 * does not parse ends the process.
 */
#include "common/tls/roots.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/o11y/testing.h"
#include "common/tls/testing.h"

namespace quillbay::tls {
namespace {

using o11y::testing::RecordingProvider;
using rootcerts::Cert;

// Runs during static initialisation, so the global environment writes the store and sets
// SSL_CERT_FILE and SSL_CERT_DIR before any test reads it.
testing::FakeSystemStore* const store = testing::RegisterFakeSystemStore();

size_t ServerAuthCount(std::span<const Cert> certs) {
  size_t n = 0;
  for (const Cert& c : certs) n += (c.trust & rootcerts::kServerAuth) ? 1 : 0;
  return n;
}

// X509_cmp compares contents, since the pool holds its own certificate objects, not these.
bool Contains(const RootPool& pool, X509* cert) {
  for (const auto& c : pool) {
    if (X509_cmp(c.get(), cert) == 0) return true;
  }
  return false;
}

TEST(BuildPoolTest, SystemRootsThenServerAuthenticationRootsInTableOrder) {
  std::span<const Cert> builtins = rootcerts::Certs();
  ASSERT_GE(builtins.size(), 3u);
  const Cert table[] = {
      {"E-mail only", "1", rootcerts::kEmailProtection, builtins[0].der},
      {"Both", "2", rootcerts::kServerAuth | rootcerts::kEmailProtection, builtins[1].der},
      {"Server only", "3", rootcerts::kServerAuth, builtins[2].der},
  };
  RootPool pool = BuildPool(Context::Background(), table);
  // A from the bundle and B from its hash name give 2. C is skipped. The e-mail-only entry is
  // dropped, while "Both" and "Server only" land at indices 2 and 3, making 4.
  ASSERT_EQ(pool.size(), 4u);  // system A and B, then the two server roots
  EXPECT_TRUE(Contains(pool, store->cas[0].get()));
  EXPECT_TRUE(Contains(pool, store->cas[1].get()));
  EXPECT_FALSE(Contains(pool, store->cas[2].get()));  // not under a hash name
  EXPECT_EQ(X509_cmp(pool[2].get(), builtins[1].X509Cert()->get()), 0);
  EXPECT_EQ(X509_cmp(pool[3].get(), builtins[2].X509Cert()->get()), 0);
  EXPECT_FALSE(Contains(pool, builtins[0].X509Cert()->get()));
}

TEST(BuildPoolTest, UnusableSystemStoreWarnsAndLeavesBuiltInRoots) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "empty");
  std::ofstream(dir.path() / "empty.pem").close();
  std::ofstream(dir.path() / "junk.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n";
  // The junk case's directory list has empty entries at both ends, which LoadSystemRoots skips.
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
    testing::ScopedEnv file("SSL_CERT_FILE", tc.file);
    testing::ScopedEnv dirs("SSL_CERT_DIR", tc.dirs);
    auto provider = std::make_shared<RecordingProvider>();
    Context ctx = o11y::WithProvider(Context::Background(), provider);
    RootPool pool = BuildPool(ctx, rootcerts::Certs());
    EXPECT_EQ(pool.size(), ServerAuthCount(rootcerts::Certs()));
    auto spans = provider->SpansNamed("rootcerts: load system roots");
    ASSERT_EQ(spans.size(), 1u);
    EXPECT_EQ(spans[0].Text("warning"),
              "Unable to load system cert pool; using internal cert pool");
    // The warning leaves the span's result as success.
    EXPECT_EQ(spans[0].Text("result"), "success");
    EXPECT_EQ(spans[0].Text("app.cert_file"), tc.file);
  }
}

TEST(BuildPoolDeathTest, UnparseableBuiltInRootStopsTheProcess) {
  const uint8_t junk[] = {0x30, 0x01, 0x00};
  const Cert table[] = {{"Broken \"Root\"", "42", rootcerts::kServerAuth, junk}};
  EXPECT_DEATH(BuildPool(Context::Background(), table),
               "unexpected failure parsing certificate \"Broken \\\\\"Root\\\\\"\"/42: x509: ");
}

}  // namespace
}  // namespace quillbay::tls
