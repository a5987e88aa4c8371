// Certificates, trust checks and a fake system store shared by the trust tests.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/rootcerts/rootcerts.h"
#include "common/tls/tls.h"

namespace quillbay::tls::testing {

using rootcerts::X509Ptr;

struct SslCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// A fresh self-signed CA certificate (P-256), valid from an hour ago for a day.
inline X509Ptr NewTestCA(const std::string& common_name) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  X509Ptr cert(X509_new());
  if (!key || !cert) return nullptr;
  X509_set_version(cert.get(), X509_VERSION_3);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [ext_name, value] : {std::pair{"basicConstraints", "critical,CA:TRUE"},
                                 std::pair{"keyUsage", "critical,keyCertSign,cRLSign"},
                                 std::pair{"subjectKeyIdentifier", "hash"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &v3, ext_name, value);
    if (ext == nullptr) return nullptr;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Appends cert to path in PEM form.
inline bool AppendPem(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return false;
  bool ok = PEM_write_X509(f, cert) == 1;
  return std::fclose(f) == 0 && ok;
}

// Whether the trust store that ssl_ctx now has accepts the chain of cert, a self-signed root: it
// must itself be among the trusted roots. Validity dates are ignored: the question is trust, and
// some roots of an older list have expired. (No TLS purpose: a root is no server certificate.)
inline ::testing::AssertionResult TrustedBy(SSL_CTX* ssl_ctx, X509* cert) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(),
                                                                       X509_STORE_CTX_free);
  if (!vctx ||
      X509_STORE_CTX_init(vctx.get(), SSL_CTX_get_cert_store(ssl_ctx), cert, nullptr) != 1) {
    return ::testing::AssertionFailure() << "X509_STORE_CTX_init failed";
  }
  X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(vctx.get()), X509_V_FLAG_NO_CHECK_TIME);
  if (X509_verify_cert(vctx.get()) == 1) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx.get()));
}

// Whether the trust store that ssl_ctx now has holds exactly cert.
inline bool InStore(SSL_CTX* ssl_ctx, X509* cert) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ssl_ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* held = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (held != nullptr && X509_cmp(held, cert) == 0) return true;
  }
  return false;
}

// Checks that the store of ssl_ctx trusts every built-in root. OpenSSL does not recognise a
// self-signed certificate as its own trust anchor when another trusted root has the same subject
// (a re-issued root with the same key), so those few are checked by membership only.
inline void ExpectTrustsEveryBuiltInRoot(SSL_CTX* ssl_ctx) {
  std::map<std::string, int> subjects;
  std::vector<X509Ptr> certs;
  for (const rootcerts::Cert& c : rootcerts::Certs()) {
    auto cert = c.X509Cert();
    ASSERT_TRUE(cert.ok()) << c.label;
    char* name = X509_NAME_oneline(X509_get_subject_name(cert->get()), nullptr, 0);
    ++subjects[name];
    OPENSSL_free(name);
    certs.push_back(std::move(cert).value());
  }
  size_t verified = 0;
  for (const X509Ptr& cert : certs) {
    char* name = X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0);
    bool unique = subjects[name] == 1;
    OPENSSL_free(name);
    EXPECT_TRUE(InStore(ssl_ctx, cert.get()));
    if (unique) {
      EXPECT_TRUE(TrustedBy(ssl_ctx, cert.get()));
      ++verified;
    }
  }
  EXPECT_GE(verified, certs.size() - 4);
}

// A client context configured by the rules of tls.h with options; null when that failed.
inline SslCtxPtr ConfiguredContext(const Options& options = {}) {
  SslCtxPtr ssl_ctx(SSL_CTX_new(TLS_client_method()));
  if (!ssl_ctx || ConfigureContext(ssl_ctx.get(), options)) return nullptr;
  return ssl_ctx;
}

// A temporary directory removed with its contents at destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rootcerts-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The "system" store of a test process, made before its first test: CA A in the bundle file, CA
// B under its hash name in the directory, CA C in the directory under a name OpenSSL never looks
// up, and CA D nowhere. SSL_CERT_FILE and SSL_CERT_DIR point at it. Tests get it through
// RegisterFakeSystemStore.
class FakeSystemStore : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const char* cn :
         {"Test System CA A", "Test System CA B", "Test Stray CA C", "Test Unknown CA D"}) {
      cas.push_back(NewTestCA(cn));
      ASSERT_NE(cas.back(), nullptr);
    }
    std::filesystem::create_directory(certs_dir());
    ASSERT_TRUE(AppendPem(bundle(), cas[0].get()));
    char hash[16];
    std::snprintf(hash, sizeof(hash), "%08lx.0", X509_subject_name_hash(cas[1].get()));
    ASSERT_TRUE(AppendPem(certs_dir() / hash, cas[1].get()));
    ASSERT_TRUE(AppendPem(certs_dir() / "stray.pem", cas[2].get()));
    setenv("SSL_CERT_FILE", bundle().c_str(), 1);
    setenv("SSL_CERT_DIR", certs_dir().c_str(), 1);
  }

  std::filesystem::path bundle() const { return dir.path() / "bundle.pem"; }
  std::filesystem::path certs_dir() const { return dir.path() / "certs"; }

  TempDir dir;
  std::vector<X509Ptr> cas;  // A, B, C, D
};

// The one fake system store of the test binary, registered as a global test environment on the
// first call. Call it during static initialisation so that it is in place before any test runs:
//   FakeSystemStore* const store = RegisterFakeSystemStore();
inline FakeSystemStore* RegisterFakeSystemStore() {
  static FakeSystemStore* const store =
      static_cast<FakeSystemStore*>(::testing::AddGlobalTestEnvironment(new FakeSystemStore));
  return store;
}

}  // namespace quillbay::tls::testing
