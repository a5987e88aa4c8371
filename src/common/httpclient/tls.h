// Process-wide TLS trust for the HTTP client.
//
// The runner installs its trust roots once at start-up; every new TLS connection of every
// client then passes its OpenSSL SSL_CTX* to the hook before the handshake. Without a hook,
// libcurl's default CA store is used. Certificate verification is always on either way.
#pragma once

#include <functional>
#include <memory>

namespace quillbay::httpclient {

// Sets (or, with an empty function, clears) the hook called with the SSL_CTX* of every new
// connection. Thread-safe; connections opened after the call use the new hook. The hook must
// not throw (a throw fails the connection) and may be called from any calling thread.
void SetTrustHook(std::function<void(void* ssl_ctx)> hook);

namespace internal {
using TrustHook = std::function<void(void* ssl_ctx)>;
// The current hook, or nullptr.
std::shared_ptr<const TrustHook> CurrentTrustHook();
}  // namespace internal

}  // namespace quillbay::httpclient
