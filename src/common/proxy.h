// Which proxy an outgoing connection goes through, decided from the environment exactly as
// libcurl decides it for the HTTP client, so that connections of our own take the same way out.
//
// libcurl's rules (7.88), which ProxyFor follows:
// - https and wss: https_proxy, else HTTPS_PROXY; http and ws: http_proxy only (never
//   HTTP_PROXY, which a CGI environment lets a client set). Then all_proxy, else ALL_PROXY.
//   A variable set to the empty text counts as unset.
// - no_proxy, else NO_PROXY: exactly "*" means no proxy for any host. Otherwise a list of
//   entries separated by commas and/or blanks. A host name matches an entry equal to it or to
//   one of its parent domains ("example.com" and ".example.com" both cover "example.com" and
//   "www.example.com", never "notexample.com"), ignoring case and a trailing dot. An IP address
//   matches an address entry, optionally with a prefix length ("10.0.0.0/8", "fd00::/8"; "/0"
//   means the whole address); names and addresses never match each other. Ports play no part:
//   an entry with a port matches nothing. (libcurl 7.88 inverts the test of an IPv6 prefix that
//   ends inside a byte, "fd00::/12"; ProxyFor compares such a prefix as written.)
// - A proxy without a scheme is an http:// proxy; one without a port is on 1080 (443 for an
//   https:// proxy).
//
// Beast connections (the WebSocket client of Kubernetes exec) will honour the same variables
// this way: for each new connection, ProxyFor(url, FromProcess()). Without a proxy, a TCP
// connection to the host. With an http:// proxy, a TCP connection to the proxy, then
// "CONNECT host:port HTTP/1.1" (with "Proxy-Authorization: Basic" when the proxy URL carries
// user information) over Asio; any answer but 2xx fails the connection with the proxy's status,
// and after a 2xx the TLS handshake (tls::ConfigureContext, tls::ConfigureConnection with the
// target host, not the proxy) and the WebSocket upgrade run through the tunnel. Other proxy
// schemes (https://, socks*) fail the connection with an error naming the proxy rather than
// silently connecting directly.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillbay::proxy {

// Variables by name; only the proxy variables are looked at.
using Environment = std::map<std::string, std::string, std::less<>>;

// The proxy variables of this process (both cases of each), as set now.
Environment FromProcess();

// The proxy for a connection to url ("scheme://[user@]host[:port][/...]", scheme http, https, ws
// or wss in any case), or nullopt to connect directly; nullopt too when url has no host. The
// proxy comes as "scheme://[user info@]host:port", with the scheme and port libcurl assumes
// filled in; a value that does not parse as one is returned as it is.
std::optional<std::string> ProxyFor(std::string_view url, const Environment& env);

// Whether host (a name, an IPv4 address, or an IPv6 address with or without brackets) is exempt
// from proxies by the no_proxy list.
bool Bypass(std::string_view host, std::string_view no_proxy);

}  // namespace quillbay::proxy
