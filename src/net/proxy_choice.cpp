/*
 * Decides from the proxy variables whether a request goes through a proxy or straight to its host.
 * `chooseProxy` picks the proxy by scheme, normalises the host (no brackets, lower case, parsed as
 * an address if it is one), then lets loopback hosts and NO_PROXY matches go direct. Each NO_PROXY
 * entry is tried as a CIDR block, then as an address, then as a domain. Hosts are compared as text
 * or as literal addresses only; no name is looked up.
 */
#include "net/proxy_choice.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace net {
namespace {

// An IPv4 (4 bytes) or IPv6 (16 bytes) address; an IPv4-mapped IPv6 host address counts as IPv4.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t length = 0;
};

// `inet_pton` needs a terminated string, hence the copy. `parseCidr` turns the unmapping off so
// that a mapped base keeps its 16 bytes and its prefix length still counts from 128 bits.
std::optional<IpAddress> parseIp(std::string_view text, bool unmapV4 = true) {
  std::string terminated(text);
  IpAddress ip;
  if (inet_pton(AF_INET, terminated.c_str(), ip.bytes.data()) == 1) {
    ip.length = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, terminated.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  ip.length = 16;
  constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (unmapV4 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.bytes.begin())) {
    std::copy_n(ip.bytes.begin() + 12, 4, ip.bytes.begin());
    ip.length = 4;
  }
  return ip;
}

bool isLoopback(const IpAddress& ip) {
  if (ip.length == 4) return ip.bytes[0] == 127;
  constexpr std::array<std::uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

bool sameAddress(const IpAddress& a, const IpAddress& b) {
  return a.length == b.length &&
         std::equal(a.bytes.begin(), a.bytes.begin() + a.length, b.bytes.begin());
}

struct Cidr {
  IpAddress base;
  int prefixBits = 0;

  bool contains(const IpAddress& ip) const {
    if (ip.length != base.length) return false;
    int bits = prefixBits;
    // With /20 on IPv4, `bits` runs 20, 12, 4 and the masks are 0xff, 0xff, 0xf0; the loop then
    // ends at -4, leaving the last byte free. A /0 compares nothing and so holds every address of
    // its family.
    for (std::size_t i = 0; i < ip.length && bits > 0; ++i, bits -= 8) {
      std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
      if ((ip.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
    }
    return true;
  }
};

std::optional<Cidr> parseCidr(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IpAddress> base = parseIp(text.substr(0, slash), /*unmapV4=*/false);
  std::string_view bitsText = text.substr(slash + 1);
  // Digits only, and at most three of them, so `std::stoi` below can neither throw nor overflow; a
  // value such as 999 falls to the range check.
  if (!base || bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int bits = std::stoi(std::string(bitsText));
  if (bits > static_cast<int>(base->length * 8)) return std::nullopt;
  return Cidr{*base, bits};
}

// "host:port" or "[v6]:port"; nothing when the text has no port or holds several bare colons.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view text) {
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    // For "[::1]:80" the bracket closes at 4, which gives "::1" and "80".
    return std::pair{text.substr(1, close - 1), text.substr(close + 2)};
  }
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{text.substr(0, colon), text.substr(colon + 1)};
}

std::string lowerTrimmed(std::string_view text) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Whether one NO_PROXY entry (already lower-cased and trimmed) exempts the host.
bool entryExempts(std::string_view entry, std::string_view host,
                  const std::optional<IpAddress>& hostIp, std::string_view port) {
  if (std::optional<Cidr> cidr = parseCidr(entry)) return hostIp && cidr->contains(*hostIp);

  std::string_view entryHost = entry;
  std::string_view entryPort;
  if (auto split = splitHostPort(entry)) {
    std::tie(entryHost, entryPort) = *split;
    if (entryHost.empty()) return false;  // ":80" names no host
  }
  bool portMatches = entryPort.empty() || entryPort == port;

  // A bare IPv6 entry such as "::1" has several colons, so it was not split and arrives here
  // whole, with no port to match.
  if (std::optional<IpAddress> entryIp = parseIp(entryHost)) {
    return hostIp && sameAddress(*entryIp, *hostIp) && portMatches;
  }
  if (entryHost.empty()) return false;
  // "*.example.com" becomes ".example.com", so both spellings take the subdomains-only path.
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  bool subdomainsOnly = entryHost.starts_with('.');
  std::string_view domain = subdomainsOnly ? entryHost.substr(1) : entryHost;
  // The dot check keeps matches on label boundaries: for domain "example.com", "api.example.com"
  // has '.' at index 3 and matches, while "badexample.com" has 'd' at index 2 and does not. The
  // size test comes first, as it keeps that index in range.
  bool isSubdomain = host.size() > domain.size() + 1 && host.ends_with(domain) &&
                     host[host.size() - domain.size() - 1] == '.';
  return (isSubdomain || (!subdomainsOnly && host == domain)) && portMatches;
}

bool exemptByNoProxy(std::string_view noProxy, std::string_view host,
                     const std::optional<IpAddress>& hostIp, std::string_view port) {
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    // Clamping `npos` to the size makes `start` pass the end after the last entry; unclamped,
    // `comma + 1` would wrap to 0 and the loop would start over.
    std::size_t comma = std::min(noProxy.find(',', start), noProxy.size());
    std::string entry = lowerTrimmed(noProxy.substr(start, comma - start));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entryExempts(entry, host, hostIp, port)) return true;
  }
  return false;
}

std::string firstSet(const char* upperName, const char* lowerName) {
  for (const char* name : {upperName, lowerName}) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset, so the lower-case name still gets its turn.
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace

ProxyEnvironment ProxyEnvironment::fromProcess() {
  return {firstSet("HTTP_PROXY", "http_proxy"), firstSet("HTTPS_PROXY", "https_proxy"),
          firstSet("NO_PROXY", "no_proxy")};
}

std::string chooseProxy(const ProxyEnvironment& env, std::string_view scheme, std::string_view host,
                        std::string_view port) {
  std::string_view proxy;
  if (scheme == "https") proxy = env.httpsProxy;
  if (scheme == "http") proxy = env.httpProxy;
  // Schemes other than http and https end here too, as neither line above set a proxy.
  if (proxy.empty()) return {};

  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string lowerHost = lowerTrimmed(host);
  std::optional<IpAddress> hostIp = parseIp(lowerHost);
  if (lowerHost == "localhost" || (hostIp && isLoopback(*hostIp))) return {};
  if (exemptByNoProxy(env.noProxy, lowerHost, hostIp, port)) return {};
  return std::string(proxy);
}

}  // namespace net
