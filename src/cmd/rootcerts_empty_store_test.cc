// A process whose system trust store is empty: the pool is built once per process, so this case
// cannot share a binary with the others.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "cmd/rootcerts.h"
#include "cmd/rootcerts_testing.h"
#include "common/httpclient/tls.h"
#include "common/o11y/testing.h"

namespace quillbay::cmd {
namespace {

TEST(UpdateDefaultTransportEmptyStoreTest, WarnsAndTrustsTheBuiltInRoots) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::filesystem::create_directory(dir.path() / "certs");
  std::ofstream(dir.path() / "bundle.pem").close();
  setenv("SSL_CERT_FILE", (dir.path() / "bundle.pem").c_str(), 1);
  setenv("SSL_CERT_DIR", (dir.path() / "certs").c_str(), 1);

  auto provider = std::make_shared<o11y::testing::RecordingProvider>();
  Context ctx = o11y::WithProvider(Context::Background(), provider);
  ASSERT_FALSE(UpdateDefaultTransport(ctx));
  auto spans = provider->SpansNamed("rootcerts: load system roots");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].Text("warning"), "Unable to load system cert pool; using internal cert pool");
  EXPECT_EQ(spans[0].Text("result"), "success");
  EXPECT_FALSE(spans[0].Has("error"));

  EXPECT_EQ(RootPool().size(), rootcerts::Certs().size());
  testing::SslCtxPtr ssl_ctx(SSL_CTX_new(TLS_client_method()));
  ASSERT_NE(ssl_ctx, nullptr);
  auto hook = httpclient::internal::CurrentTrustHook();
  ASSERT_NE(hook, nullptr);
  (*hook)(ssl_ctx.get());
  testing::ExpectTrustsEveryBuiltInRoot(ssl_ctx.get());
  rootcerts::X509Ptr unknown = testing::NewTestCA("Test Unknown CA");
  ASSERT_NE(unknown, nullptr);
  EXPECT_FALSE(testing::TrustedBy(ssl_ctx.get(), unknown.get()));
}

}  // namespace
}  // namespace quillbay::cmd
