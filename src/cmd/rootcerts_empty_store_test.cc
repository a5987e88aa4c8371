// A process whose system trust store is empty: the pool is built once per process, so this case
// cannot share a binary with the others.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "cmd/rootcerts.h"
#include "common/o11y/testing.h"
#include "common/tls/testing.h"
#include "common/tls/tls.h"

namespace quillbay::cmd {
namespace {

TEST(UpdateDefaultTransportEmptyStoreTest, WarnsAndTrustsTheBuiltInRoots) {
  tls::testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // An empty bundle file and an empty certificate directory, named through SSL_CERT_FILE and
  // SSL_CERT_DIR, make the system store load nothing.
  std::filesystem::create_directory(dir.path() / "certs");
  std::ofstream(dir.path() / "bundle.pem").close();
  setenv("SSL_CERT_FILE", (dir.path() / "bundle.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", (dir.path() / "certs").c_str(), 1);

  auto provider = std::make_shared<o11y::testing::RecordingProvider>();
  Context ctx = o11y::WithProvider(Context::Background(), provider);
  // An empty store is only a warning: the call still returns no error, and the span records
  // success with no error field.
  ASSERT_FALSE(UpdateDefaultTransport(ctx));
  auto spans = provider->SpansNamed("rootcerts: load system roots");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].Text("warning"), "Unable to load system cert pool; using internal cert pool");
  EXPECT_EQ(spans[0].Text("result"), "success");
  EXPECT_FALSE(spans[0].Has("error"));

  ASSERT_NE(tls::InstalledRoots(), nullptr);
  // With nothing loaded from the system, the pool holds exactly as many roots as the built-in
  // table.
  EXPECT_EQ(tls::InstalledRoots()->size(), rootcerts::Certs().size());
  tls::testing::SslCtxPtr ssl_ctx = tls::testing::ConfiguredContext();
  ASSERT_NE(ssl_ctx, nullptr);
  tls::testing::ExpectTrustsEveryBuiltInRoot(ssl_ctx.get());
  // A freshly made CA is in neither store, so the configured context must refuse it.
  rootcerts::X509Ptr unknown = tls::testing::NewTestCA("Test Unknown CA");
  ASSERT_NE(unknown, nullptr);
  EXPECT_FALSE(tls::testing::TrustedBy(ssl_ctx.get(), unknown.get()));
}

}  // namespace
}  // namespace quillbay::cmd
