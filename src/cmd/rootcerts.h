// The process's trust in TLS servers: the system's root certificates plus the built-in ones.
#pragma once

#include "common/context.h"
#include "common/errors.h"

namespace quillbay::cmd {

// Makes every TLS connection configured through common/tls from now on (the HTTP client's
// libcurl handles, the OpenSSL contexts of Beast connections) trust the system's roots (OpenSSL's
// default file and directory, or SSL_CERT_FILE and SSL_CERT_DIR when set) plus the built-in roots
// trusted for server authentication, and refuse protocols older than TLS 1.2. The pool is built
// once per process; later calls reuse it. A missing or empty system store is logged on ctx as a
// warning and the built-in roots are used alone. Returns no error today; safe to call
// concurrently. A built-in root that does not parse is a broken build and stops the process.
Error UpdateDefaultTransport(const Context& ctx);

}  // namespace quillbay::cmd
