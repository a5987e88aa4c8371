// The process's trust in TLS servers: the system's root certificates plus the built-in ones.
#pragma once

#include <openssl/types.h>

#include <span>
#include <vector>

#include "common/context.h"
#include "common/errors.h"
#include "common/rootcerts/rootcerts.h"

namespace quillbay::cmd {

// Makes every TLS connection the HTTP client opens from now on trust the system's roots (OpenSSL's
// default file and directory, or SSL_CERT_FILE and SSL_CERT_DIR when set) plus the built-in roots
// trusted for server authentication, and refuse protocols older than TLS 1.2. The pool is built
// once per process; later calls reuse it. A missing or empty system store is logged on ctx as a
// warning and the built-in roots are used alone. Returns no error today; safe to call
// concurrently. A built-in root that does not parse is a broken build and stops the process.
Error UpdateDefaultTransport(const Context& ctx);

// The pool in the order it was built (system roots first), or empty before the first
// UpdateDefaultTransport has returned. The certificates live until the process ends.
std::span<const rootcerts::X509Ptr> RootPool();

namespace rootcerts_internal {

// The system roots followed by those of builtins with the server-authentication bit, in table
// order. Logs the warning when the system store yields nothing.
std::vector<rootcerts::X509Ptr> BuildPool(const Context& ctx,
                                          std::span<const rootcerts::Cert> builtins);

// Replaces ssl_ctx's trusted roots by pool, keeping its verification settings, and raises its
// minimum protocol version to TLS 1.2.
void ApplyPool(std::span<const rootcerts::X509Ptr> pool, SSL_CTX* ssl_ctx);

}  // namespace rootcerts_internal

}  // namespace quillbay::cmd
