#include "common/rootcerts/rootcerts.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <set>
#include <string>
#include <vector>

namespace quillbay::rootcerts {
namespace {

std::string DecimalSerial(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* text = bn ? BN_bn2dec(bn) : nullptr;
  std::string out = text ? text : "";
  OPENSSL_free(text);
  BN_free(bn);
  return out;
}

// Every entry must be a well-formed root as the generator claims: it parses, is self-issued
// and self-signed, and its recorded serial is the certificate's own.
TEST(RootCertsTest, EveryBuiltInRootParsesAndMatchesItsEntry) {
  std::span<const Cert> certs = Certs();
  ASSERT_GE(certs.size(), 100u) << "the table looks truncated";
  for (const Cert& c : certs) {
    SCOPED_TRACE(std::string(c.label));
    auto cert = c.X509Cert();
    ASSERT_TRUE(cert.ok()) << cert.error().Message();
    X509* x = cert->get();
    EXPECT_EQ(X509_check_issued(x, x), X509_V_OK);
    EVP_PKEY* key = X509_get0_pubkey(x);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(X509_verify(x, key), 1);
    EXPECT_EQ(DecimalSerial(x), c.serial);
  }
}

TEST(RootCertsTest, TableIsSortedByUniqueLabelWithKnownTrustBits) {
  std::span<const Cert> certs = Certs();
  std::set<std::string_view> labels;
  size_t server = 0;
  for (size_t i = 0; i < certs.size(); ++i) {
    const Cert& c = certs[i];
    EXPECT_FALSE(c.label.empty());
    EXPECT_TRUE(labels.insert(c.label).second) << "duplicate label " << c.label;
    if (i > 0) {
      EXPECT_LT(certs[i - 1].label, c.label);
    }
    EXPECT_NE(c.trust, 0) << c.label;
    EXPECT_EQ(c.trust & ~(kServerAuth | kEmailProtection), 0) << c.label;
    if (c.trust & kServerAuth) ++server;
  }
  // The Debian source carries only server-authentication roots.
  EXPECT_EQ(server, certs.size());
  EXPECT_EQ(labels.count("ISRG Root X1"), 1u);
  EXPECT_EQ(labels.count("NetLock Arany (Class Gold) Főtanúsítvány"), 1u);
}

TEST(RootCertsTest, X509CertRejectsBytesThatAreNotOneCertificate) {
  std::span<const uint8_t> good = Certs().front().der;
  std::vector<uint8_t> trailing(good.begin(), good.end());
  trailing.push_back(0);
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
  struct Case {
    const char* name;
    std::span<const uint8_t> der;
    const char* want;
  } cases[] = {
      {"empty", {}, "x509: "},
      {"truncated", truncated, "x509: "},
      {"not a certificate", garbage, "x509: "},
      {"trailing byte", trailing, "x509: 1 bytes of trailing data"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Cert c{"Broken", "1", kServerAuth, tc.der};
    auto cert = c.X509Cert();
    ASSERT_FALSE(cert.ok());
    EXPECT_EQ(cert.error().Message().rfind(tc.want, 0), 0u) << cert.error().Message();
  }
}

}  // namespace
}  // namespace quillbay::rootcerts
