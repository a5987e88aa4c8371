// The proxy decision for what loopback tests against libcurl cannot show (remote names, IPv6,
// proxy URL forms); httpclient's client_test compares the rest with libcurl itself.
#include "common/proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillbay::proxy {
namespace {

TEST(BypassTest, NoProxyEntries) {
  struct Case {
    const char* host;
    const char* no_proxy;
    bool bypass;
  } cases[] = {
      // Names: the host itself or a parent domain, any case, a leading or trailing dot ignored.
      {"example.com", "example.com", true},
      {"www.example.com", "example.com", true},
      {"www.example.com", ".example.com", true},
      {"www.example.com.", "example.com.", true},
      {"WWW.Example.COM", "example.com", true},
      {"notexample.com", "example.com", false},
      {"example.com", "www.example.com", false},
      {"example.com", "*.example.com", false},    // no patterns but "*" on its own
      {"example.com", "example.com:443", false},  // ports never match
      // Lists: commas and blanks separate; "*" counts only on its own.
      {"b.example", "a.example b.example", true},
      {"b.example", "a.example,\t,b.example,", true},
      {"b.example", "a.example;b.example", false},
      {"anything.example", "*", true},
      {"anything.example", "*,a.example", false},
      {"anything.example", "", false},
      // Addresses: exact, or within a prefix; never matched by names, nor names by them.
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"10.1.2.3", "10.1.3.0/24", false},
      {"10.1.2.3", "10.1.2.4/0", false},  // a zero prefix compares the whole address
      {"10.1.2.3", "10.1.2.3/33", false},
      {"10.1.2.3", ".10.1.2.3", false},
      {"10.1.2.3", "2.3", false},
      {"[fd00::1]", "fd00::/16", true},
      {"fd00::1", "fd00::1", true},
      {"[fd00::1]", "fd00:0:0:0::1", true},  // the same address spelled otherwise
      {"[fd00::1]", "fd01::/15", true},      // a prefix that ends inside a byte
      {"[fd00::1]", "fd02::/15", false},
      {"[fd00::1]", "fd00::2", false},
      {"[::1]", "localhost", false},
      {"localhost", "127.0.0.1", false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Bypass(tc.host, tc.no_proxy), tc.bypass) << tc.host << " / " << tc.no_proxy;
  }
}

TEST(ProxyForTest, VariablesByScheme) {
  const Environment all = {
      {"https_proxy", "http://lower-https:1"}, {"HTTPS_PROXY", "http://upper-https:1"},
      {"http_proxy", "http://lower-http:1"},   {"HTTP_PROXY", "http://upper-http:1"},
      {"all_proxy", "http://lower-all:1"},     {"ALL_PROXY", "http://upper-all:1"}};
  struct Case {
    const char* url;
    Environment env;
    std::optional<std::string> proxy;
  } cases[] = {
      {"https://api.example/x", all, "http://lower-https:1"},
      {"WSS://api.example:6443/exec", all, "http://lower-https:1"},
      {"http://api.example/", all, "http://lower-http:1"},
      {"ws://api.example/", all, "http://lower-http:1"},
      {"https://api.example",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper-https:1"}},
       "http://upper-https:1"},
      // HTTP_PROXY is never read: a CGI environment lets any client set it.
      {"http://api.example/", {{"HTTP_PROXY", "http://upper-http:1"}}, std::nullopt},
      {"http://api.example/",
       {{"HTTP_PROXY", "http://x:1"}, {"ALL_PROXY", "http://upper-all:1"}},
       "http://upper-all:1"},
      {"https://api.example",
       {{"all_proxy", ""}, {"ALL_PROXY", "http://upper-all:1"}},
       "http://upper-all:1"},
      {"https://api.example", {}, std::nullopt},
      // no_proxy before NO_PROXY; the target's port and user information play no part.
      {"https://user@api.example:6443/x",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "api.example"}},
       std::nullopt},
      {"https://api.example",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "other"}, {"NO_PROXY", "api.example"}},
       "http://p:1"},
      {"https://api.example",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ""}, {"NO_PROXY", "api.example"}},
       std::nullopt},
      {"https://[fd00::5]:443/",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "fd00::/64"}},
       std::nullopt},
      // Targets without a host go direct.
      {"not a url", all, std::nullopt},
      {"https:///path", all, std::nullopt},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ProxyFor(tc.url, tc.env), tc.proxy) << tc.url;
  }
}

TEST(ProxyForTest, ProxyURLsAsLibcurlReadsThem) {
  struct Case {
    const char* value;
    const char* proxy;
  } cases[] = {
      {"proxy.corp:3128", "http://proxy.corp:3128"},
      {"proxy.corp", "http://proxy.corp:1080"},
      {"http://proxy.corp", "http://proxy.corp:1080"},
      {"HTTPS://proxy.corp", "https://proxy.corp:443"},
      {"socks5h://proxy.corp", "socks5h://proxy.corp:1080"},
      {"http://user:p%40ss@proxy.corp:8080/ignored/path", "http://user:p%40ss@proxy.corp:8080"},
      {"http://[fd00::9]:3128", "http://[fd00::9]:3128"},
      {"http://proxy.corp:port", "http://proxy.corp:port"},  // unreadable: as it is
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ProxyFor("https://api.example", {{"HTTPS_PROXY", tc.value}}), tc.proxy) << tc.value;
  }
}

}  // namespace
}  // namespace quillbay::proxy
