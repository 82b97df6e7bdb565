#pragma once

#include <string>
#include <string_view>

namespace net {

// The proxy settings of the process environment: these names only (no ALL_PROXY), the upper-case
// one first.
struct ProxyEnvironment {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  static ProxyEnvironment fromProcess();
};

// The proxy for a request to scheme://host:port, or "" to connect directly. `host` may be an
// IPv6 literal with or without brackets; `port` is the effective port (the scheme's default when
// the URL names none). Loopback hosts are never proxied.
//
// NO_PROXY is a comma-separated list of entries, each optionally with ":port": "*" for every
// host; an IP address; a CIDR block; "example.com" for that domain and its subdomains;
// ".example.com" or "*.example.com" for its subdomains only.
std::string chooseProxy(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                        std::string_view port);

}  // namespace net
