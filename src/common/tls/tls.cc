#include "common/tls/tls.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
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
  SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(ssl_ctx));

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
  } else if (std::shared_ptr<const RootPool> roots = InstalledRoots()) {
    for (const rootcerts::X509Ptr& cert : *roots) X509_STORE_add_cert(store.get(), cert.get());
  } else {
    // A host without a store ends up trusting nothing, and every handshake fails verification.
    (void)X509_STORE_set_default_paths(store.get());
  }
  ERR_clear_error();  // duplicates and missing default locations are not failures
  SSL_CTX_set_cert_store(ssl_ctx, store.release());
  return Error();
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
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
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
