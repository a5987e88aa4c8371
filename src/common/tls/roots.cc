#include "common/tls/roots.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/o11y/escape.h"
#include "common/o11y/fields.h"
#include "common/o11y/o11y.h"

namespace quillbay::tls {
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
RootPool LoadSystemRoots(const std::string& file, const std::string& dirs) {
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

  RootPool roots;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr || X509_up_ref(cert) != 1) continue;  // a CRL, not a certificate
    roots.emplace_back(cert);
  }
  return roots;
}

}  // namespace

RootPool BuildPool(const Context& ctx, std::span<const rootcerts::Cert> builtins) {
  std::string file = EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file());
  std::string dirs = EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  RootPool roots = LoadSystemRoots(file, dirs);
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

Error InstallSystemAndBuiltInRoots(const Context& ctx) {
  // Built on the first call only: the system store is read once per process, like the built-in
  // table, and the pool is not freed (connections may be configured until the process ends).
  static std::once_flag once;
  static const std::shared_ptr<const RootPool>* pool = nullptr;
  std::call_once(once, [&] {
    pool = new std::shared_ptr<const RootPool>(
        std::make_shared<const RootPool>(BuildPool(ctx, rootcerts::Certs())));
  });
  InstallRoots(*pool);
  return Error();
}

}  // namespace quillbay::tls
