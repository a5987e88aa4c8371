// The runner's root pool: the system's trusted roots plus the built-in ones, so that public
// HTTPS services are reachable from minimal images without a trust store, while a corporate CA
// added to the system store (or named by SSL_CERT_FILE/SSL_CERT_DIR) is trusted as well.
#pragma once

#include <span>

#include "common/context.h"
#include "common/errors.h"
#include "common/rootcerts/rootcerts.h"
#include "common/tls/tls.h"

namespace quillbay::tls {

// Builds the pool of the system's roots and the built-in ones once per process and installs it
// (InstallRoots); later calls install that same pool again, whatever the system store has become
// since. A missing or empty system store is logged on ctx as a warning and the built-in roots are
// used alone. Returns no error today; safe to call concurrently. A built-in root that does not
// parse is a broken build and stops the process.
Error InstallSystemAndBuiltInRoots(const Context& ctx);

// The system roots (OpenSSL's default bundle file and the hash-named files of its default
// directories, or SSL_CERT_FILE and SSL_CERT_DIR when set) followed by those of builtins with
// the server-authentication bit, in table order. Logs the warning when the system store yields
// nothing.
RootPool BuildPool(const Context& ctx, std::span<const rootcerts::Cert> builtins);

}  // namespace quillbay::tls
