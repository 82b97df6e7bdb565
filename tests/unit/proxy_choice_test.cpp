/*
 * Checks which proxy, if any, chooseProxy returns for a scheme, host and port, and how
 * ProxyEnvironment takes its values from the process's variables. A table covers the exemption
 * rules with one address for both schemes, so it shows only whether a proxy was used. A second
 * test sets one scheme at a time to show that they are not mixed up. The last test changes the
 * real environment and cleans up before its checks.
 */
#include "net/proxy_choice.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace net {
namespace {

constexpr const char* kProxy = "http://proxy.internal:3128";

struct Case {
  const char* noProxy;
  const char* scheme;
  const char* host;
  const char* port;
  bool proxied;
};

TEST(ProxyChoice, FollowsSchemeLoopbackAndNoProxyRules) {
  const Case cases[] = {
      // The proxy variable of the URL's scheme only.
      {"", "https", "api.example.com", "443", true},
      {"", "http", "api.example.com", "80", true},
      {"", "ftp", "api.example.com", "21", false},
      // Loopback is never proxied, NO_PROXY or not.
      {"", "https", "localhost", "443", false},
      {"", "https", "LocalHost", "443", false},
      {"", "https", "127.0.0.1", "443", false},
      {"", "https", "127.200.3.4", "443", false},
      {"", "https", "[::1]", "443", false},
      {"", "https", "::ffff:127.0.0.1", "443", false},
      {"", "https", "128.0.0.1", "443", true},
      // Domains: the domain and its subdomains; a leading "." or "*." for subdomains only.
      {"*", "https", "anything.example", "443", false},
      {"example.com", "https", "example.com", "443", false},
      {"example.com", "https", "api.EXAMPLE.com", "443", false},
      {"example.com", "https", "badexample.com", "443", true},
      {".example.com", "https", "example.com", "443", true},
      {".example.com", "https", "api.example.com", "443", false},
      {"*.example.com", "https", "example.com", "443", true},
      {"*.example.com", "https", "a.b.example.com", "443", false},
      // Entries are trimmed, matched without regard to case, and may name a port.
      {" other.org ,, Example.COM ", "https", "example.com", "443", false},
      {"example.com:8443", "https", "example.com", "443", true},
      {"example.com:8443", "https", "example.com", "8443", false},
      {":443", "https", "example.com", "443", true},
      // Addresses and CIDR blocks.
      {"192.168.1.5", "https", "192.168.1.5", "443", false},
      {"192.168.1.5", "https", "192.168.1.6", "443", true},
      {"192.168.1.5:80", "http", "192.168.1.5", "8080", true},
      {"10.0.0.0/8", "https", "10.20.30.40", "443", false},
      {"10.0.0.0/8", "https", "11.0.0.1", "443", true},
      {"10.0.0.0/8", "https", "ten.example", "443", true},
      {"2001:db8::/32", "https", "[2001:db8::7]", "443", false},
      {"2001:db8::/32", "https", "[2001:db9::7]", "443", true},
      {"[2001:db8::7]:443", "https", "[2001:db8::7]", "443", false},
  };
  for (const Case& c : cases) {
    // The order is the http proxy, the https proxy, then the NO_PROXY list. An empty string as the
    // result means a direct connection.
    ProxyEnvironment env{kProxy, kProxy, c.noProxy};
    std::string chosen = chooseProxy(env, c.scheme, c.host, c.port);
    EXPECT_EQ(chosen, c.proxied ? kProxy : "")
        << "NO_PROXY=\"" << c.noProxy << "\" " << c.scheme << "://" << c.host << ":" << c.port;
  }
}

TEST(ProxyChoice, EachSchemeTakesOnlyItsOwnVariable) {
  ProxyEnvironment onlyHttp{kProxy, "", ""};
  EXPECT_EQ(chooseProxy(onlyHttp, "https", "example.com", "443"), "");
  ProxyEnvironment onlyHttps{"", kProxy, ""};
  EXPECT_EQ(chooseProxy(onlyHttps, "http", "example.com", "80"), "");
}

TEST(ProxyEnvironment, UpperCaseNameWinsAndEmptyCountsAsUnset) {
  setenv("HTTPS_PROXY", "http://upper:1", 1);
  setenv("https_proxy", "http://lower:1", 1);
  // Set but empty, the upper-case name must give way to the lower-case one.
  setenv("HTTP_PROXY", "", 1);
  setenv("http_proxy", "http://lower:2", 1);
  // An inherited NO_PROXY could win over the lower-case name and spoil the result.
  unsetenv("NO_PROXY");
  setenv("no_proxy", "lower.example", 1);
  ProxyEnvironment env = ProxyEnvironment::fromProcess();
  // The variables belong to the whole process, so they are removed before the checks and later
  // tests do not see them. Values they had before this test are not put back.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "no_proxy"}) {
    unsetenv(name);
  }
  EXPECT_EQ(env.httpsProxy, "http://upper:1");
  EXPECT_EQ(env.httpProxy, "http://lower:2");
  EXPECT_EQ(env.noProxy, "lower.example");
}

}  // namespace
}  // namespace net
