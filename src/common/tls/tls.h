// The one trust set-up of every outgoing TLS connection, whatever carries it: libcurl handles
// (the HTTP client) and OpenSSL contexts of our own (the Beast WebSocket client).
//
// The rules: TLS 1.2 at least (a higher minimum stays), the peer's chain verified against the
// trusted roots, and its certificate checked against the host connected to. The trusted roots
// are, first match wins: the CA bundle a caller names (tests, a cluster's own CA), the roots
// installed for the process (at start-up: the system's plus the built-in ones, see roots.h), or
// OpenSSL's default store (which honours SSL_CERT_FILE and SSL_CERT_DIR).
//
//   SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
//   if (Error err = tls::ConfigureContext(ctx)) ...;
//   SSL* ssl = SSL_new(ctx);
//   if (Error err = tls::ConfigureConnection(ssl, "api.example")) ...;
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/rootcerts/rootcerts.h"

namespace quillbay::tls {

struct Options {
  // A PEM bundle whose certificates are the only trusted roots; empty: the installed roots.
  std::string ca_file;
  // The same as PEM text (a Kubernetes cluster's CA); used when ca_file is empty.
  std::string ca_pem;
  // A client certificate (chain, PEM) and its private key (PEM) presented to servers that ask.
  std::string client_cert_pem;
  std::string client_key_pem;
  // Accept any server certificate. Only where a configuration file asks for it explicitly.
  bool insecure_skip_verify = false;
};

// Error: options name a CA bundle or client certificate that cannot be used (unreadable, no
// certificate in it, a key that does not match the certificate). Thread-safe.
Error CheckOptions(const Options& options);

// Makes ssl_ctx, a client context, follow the rules: raises its minimum version to TLS 1.2,
// turns peer verification on (keeping a verification callback already set; off only with
// insecure_skip_verify), replaces its trusted roots (keeping its store's verification flags, such
// as partial chains), installs the client certificate when there is one and lets idle
// connections give their record buffers back. Call it before the context's first connection.
// Errors: CheckOptions's. Thread-safe.
Error ConfigureContext(SSL_CTX* ssl_ctx, const Options& options = {});

// The per-connection half of the rules, for an SSL made from a configured context: sends host
// as the server name (SNI) unless it is an address, and fails the handshake unless the peer's
// certificate is for host (its name, wildcards in the leftmost label only, or its IP address).
// host has no port; an IPv6 address may keep its brackets. Error: OpenSSL refused the name.
Error ConfigureConnection(SSL* ssl, std::string_view host);

// The same rules for a libcurl easy handle (a CURL*): TLS 1.2 at least, peer and host
// verification, and ConfigureContext with options on the context of every new connection (so
// libcurl's own CA bundle settings play no part). options, when not null, must stay alive while
// the handle's transfers run; null means default options.
void ConfigureCurl(void* curl_easy, const Options* options);

using RootPool = std::vector<rootcerts::X509Ptr>;

// Makes roots the trusted roots of every context configured from now on without a CA bundle of
// its own; null goes back to OpenSSL's default store. Connections already open keep theirs.
// Thread-safe.
void InstallRoots(std::shared_ptr<const RootPool> roots);

// The installed roots, or null when none are.
std::shared_ptr<const RootPool> InstalledRoots();

}  // namespace quillbay::tls
