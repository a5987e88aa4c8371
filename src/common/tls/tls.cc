#include "common/tls/tls.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "common/mutex.h"

namespace quillbay::tls {
namespace {

// The one minimum, in the two spellings of the libraries that set it.
constexpr int kMinVersion = TLS1_2_VERSION;
constexpr long kCurlMinVersion = CURL_SSLVERSION_TLSv1_2;

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// The installed roots. Never destroyed: connections may be configured by threads that outlive
// static destruction at exit.
struct Installed {
  Mutex mu;
  std::shared_ptr<const RootPool> roots GUARDED_BY(mu);
};
Installed& TheInstalled() {
  static Installed* installed = new Installed;
  return *installed;
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Adds every certificate of a PEM text to store; error when there is none.
Error AddPemRoots(X509_STORE* store, const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  int added = 0;
  while (bio) {
    rootcerts::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    X509_STORE_add_cert(store, cert.get());
    ++added;
  }
  ERR_clear_error();
  if (added == 0) return Error::New("tls: no certificate in the CA data");
  return Error();
}

// Installs the client certificate chain and key; the key must belong to the certificate.
Error UseClientCertificate(SSL_CTX* ssl_ctx, const Options& options) {
  BioPtr cert_bio = MemoryBio(options.client_cert_pem);
  rootcerts::X509Ptr leaf(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)
                                   : nullptr);
  if (!leaf || SSL_CTX_use_certificate(ssl_ctx, leaf.get()) != 1) {
    ERR_clear_error();
    return Error::New("tls: no certificate in the client certificate data");
  }
  SSL_CTX_clear_chain_certs(ssl_ctx);
  for (;;) {
    X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    if (SSL_CTX_add0_chain_cert(ssl_ctx, extra) != 1) X509_free(extra);
  }
  BioPtr key_bio = MemoryBio(options.client_key_pem);
  EVP_PKEY* key =
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) {
    ERR_clear_error();
    return Error::New("tls: no private key in the client key data");
  }
  // Refused when it does not belong to the certificate.
  const bool key_ok = SSL_CTX_use_PrivateKey(ssl_ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!key_ok || SSL_CTX_check_private_key(ssl_ctx) != 1) {
    ERR_clear_error();
    return Error::New("tls: private key does not match public key");
  }
  ERR_clear_error();
  return Error();
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* user) {
  static const Options kDefaults;
  const Options& options = user != nullptr ? *static_cast<const Options*>(user) : kDefaults;
  if (ConfigureContext(static_cast<SSL_CTX*>(ssl_ctx), options)) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

}  // namespace

Error ConfigureContext(SSL_CTX* ssl_ctx, const Options& options) {
  const long min = SSL_CTX_get_min_proto_version(ssl_ctx);
  // 0 means "any version", which is below the minimum as well.
  if (min < kMinVersion) SSL_CTX_set_min_proto_version(ssl_ctx, kMinVersion);
  SSL_CTX_set_verify(ssl_ctx, options.insecure_skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER,
                     SSL_CTX_get_verify_callback(ssl_ctx));
  // An idle connection (a watch between events, a pooled connection) then holds no record
  // buffers, some 34 KiB each.
  SSL_CTX_set_mode(ssl_ctx, SSL_MODE_RELEASE_BUFFERS);

  StorePtr store(X509_STORE_new());
  if (!store) return Error::New("tls: cannot make a certificate store");
  // Keep what the client chose for verification (partial chains, depth); swap only the roots.
  if (X509_STORE* old = SSL_CTX_get_cert_store(ssl_ctx)) {
    X509_VERIFY_PARAM_set1(X509_STORE_get0_param(store.get()), X509_STORE_get0_param(old));
  }
  if (!options.ca_file.empty()) {
    if (X509_STORE_load_file(store.get(), options.ca_file.c_str()) != 1) {
      ERR_clear_error();
      return Errorf("tls: cannot load CA file \"{}\"", options.ca_file);
    }
  } else if (!options.ca_pem.empty()) {
    if (Error err = AddPemRoots(store.get(), options.ca_pem)) return err;
  } else if (std::shared_ptr<const RootPool> roots = InstalledRoots()) {
    for (const rootcerts::X509Ptr& cert : *roots) X509_STORE_add_cert(store.get(), cert.get());
  } else {
    // A host without a store ends up trusting nothing, and every handshake fails verification.
    (void)X509_STORE_set_default_paths(store.get());
  }
  ERR_clear_error();  // duplicates and missing default locations are not failures
  SSL_CTX_set_cert_store(ssl_ctx, store.release());
  if (!options.client_cert_pem.empty() || !options.client_key_pem.empty()) {
    return UseClientCertificate(ssl_ctx, options);
  }
  return Error();
}

Error CheckOptions(const Options& options) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  if (!ctx) return Error::New("tls: cannot make a context");
  return ConfigureContext(ctx.get(), options);
}

Error ConfigureConnection(SSL* ssl, std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string name(host);
  unsigned char address[sizeof(in6_addr)];
  const bool is_address = inet_pton(AF_INET, name.c_str(), address) == 1 ||
                          inet_pton(AF_INET6, name.c_str(), address) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool ok = is_address ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1
                             : SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
                                   SSL_set1_host(ssl, name.c_str()) == 1;
  if (!ok) {
    ERR_clear_error();
    return Errorf("tls: cannot verify the host name \"{}\"", name);
  }
  return Error();
}

void ConfigureCurl(void* curl_easy, const Options* options) {
  CURL* easy = curl_easy;
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, kCurlMinVersion);
  const bool insecure = options != nullptr && options->insecure_skip_verify;
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
  // ConfigureContext chooses the roots: libcurl must not load or insist on a bundle of its own,
  // which a minimal image may not have.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, options);
  // Each context gets a store of its own; a cached store would be shared between contexts.
  curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
}

void InstallRoots(std::shared_ptr<const RootPool> roots) {
  Installed& installed = TheInstalled();
  MutexLock lock(installed.mu);
  installed.roots = std::move(roots);
}

std::shared_ptr<const RootPool> InstalledRoots() {
  Installed& installed = TheInstalled();
  MutexLock lock(installed.mu);
  return installed.roots;
}

}  // namespace quillbay::tls
