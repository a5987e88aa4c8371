#include "cmd/rootcerts.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/httpclient/tls.h"
#include "common/o11y/escape.h"
#include "common/o11y/fields.h"
#include "common/o11y/o11y.h"

namespace quillbay::cmd {

namespace {

using rootcerts::X509Ptr;

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// OpenSSL's directory lookup only ever opens "<subject hash>.<n>" files, so those are the
// directory's certificates; other files there (bundles, READMEs, links by name) are not.
bool IsHashName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  for (size_t i = 9; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The certificates of OpenSSL's default trust locations, loaded eagerly so that the pool can be
// copied into each connection. Unreadable files are skipped: a partial system store still helps.
std::vector<X509Ptr> LoadSystemRoots(const std::string& file, const std::string& dirs) {
  StorePtr store(X509_STORE_new());
  if (!store) return {};
  (void)X509_STORE_load_file(store.get(), file.c_str());
  std::string_view rest = dirs;
  while (!rest.empty()) {
    size_t sep = rest.find(':');
    std::filesystem::path dir(std::string(rest.substr(0, sep)));
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (dir.empty()) continue;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!IsHashName(it->path().filename().native())) continue;
      (void)X509_STORE_load_file(store.get(), it->path().c_str());
    }
  }
  ERR_clear_error();  // failures above are expected on hosts without a store

  std::vector<X509Ptr> roots;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr || X509_up_ref(cert) != 1) continue;  // a CRL, not a certificate
    roots.emplace_back(cert);
  }
  return roots;
}

// Written once inside the call_once below, then only read; never freed, because TLS connections
// may be opened by the HTTP client until the process ends.
std::once_flag pool_once;
std::atomic<const std::vector<X509Ptr>*> pool{nullptr};

}  // namespace

namespace rootcerts_internal {

std::vector<X509Ptr> BuildPool(const Context& ctx, std::span<const rootcerts::Cert> builtins) {
  std::string file = EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  std::string dirs = EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  std::vector<X509Ptr> roots = LoadSystemRoots(file, dirs);
  if (roots.empty()) {
    o11y::LogError(ctx, "rootcerts: load system roots",
                   o11y::NewWarning("Unable to load system cert pool; using internal cert pool"),
                   {o11y::Field("cert_file", file), o11y::Field("cert_dir", dirs)});
  }
  for (const rootcerts::Cert& cert : builtins) {
    if ((cert.trust & rootcerts::kServerAuth) == 0) continue;
    auto parsed = cert.X509Cert();
    if (!parsed.ok()) {
      o11y::Fatal(fmt::format("unexpected failure parsing certificate {}/{}: {}",
                              o11y::Quote(cert.label), cert.serial, parsed.error().Message()));
    }
    roots.push_back(std::move(parsed).value());
  }
  return roots;
}

void ApplyPool(std::span<const X509Ptr> roots, SSL_CTX* ssl_ctx) {
  StorePtr store(X509_STORE_new());
  if (!store) return;  // out of memory: the handshake then fails on its own
  // Keep what the client chose for verification (partial chains, depth); swap only the roots.
  if (X509_STORE* old = SSL_CTX_get_cert_store(ssl_ctx)) {
    X509_VERIFY_PARAM_set1(X509_STORE_get0_param(store.get()), X509_STORE_get0_param(old));
  }
  for (const X509Ptr& cert : roots) X509_STORE_add_cert(store.get(), cert.get());
  ERR_clear_error();  // duplicates between the system and the built-in roots are not failures
  SSL_CTX_set_cert_store(ssl_ctx, store.release());
  long min = SSL_CTX_get_min_proto_version(ssl_ctx);
  if (min == 0 || min < TLS1_2_VERSION) SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_2_VERSION);
}

}  // namespace rootcerts_internal

Error UpdateDefaultTransport(const Context& ctx) {
  std::call_once(pool_once, [&] {
    pool.store(new std::vector<X509Ptr>(rootcerts_internal::BuildPool(ctx, rootcerts::Certs())));
  });
  const std::vector<X509Ptr>* roots = pool.load();
  httpclient::SetTrustHook([roots](void* ssl_ctx) {
    rootcerts_internal::ApplyPool(*roots, static_cast<SSL_CTX*>(ssl_ctx));
  });
  return Error();
}

std::span<const X509Ptr> RootPool() {
  const std::vector<X509Ptr>* roots = pool.load();
  if (roots == nullptr) return {};
  return *roots;
}

}  // namespace quillbay::cmd
