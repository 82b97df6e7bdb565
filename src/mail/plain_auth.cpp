#include "mail/plain_auth.hpp"

#include <arpa/inet.h>

#include "core/base64.hpp"

namespace mail {
namespace {

// The host as the server name is written: an IPv6 address loses the brackets it needs in an
// address, any other host stays as given.
std::string_view asServerName(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return host;
  std::string_view inside = host.substr(1, host.size() - 2);
  in6_addr address{};
  bool ipv6 = inside.find('\0') == std::string_view::npos &&
              inet_pton(AF_INET6, std::string(inside).c_str(), &address) == 1;
  return ipv6 ? inside : host;
}

}  // namespace

core::Status checkAuthTarget(const PlainAuth& auth, std::string_view serverName, bool tls) {
  bool local = serverName == "localhost" || serverName == "127.0.0.1" || serverName == "::1";
  if (!tls && !local) return core::Error{"unencrypted connection"};
  if (serverName != asServerName(auth.host)) return core::Error{"wrong host name"};
  return {};
}

std::string plainInitialResponse(const PlainAuth& auth) {
  std::string message = auth.identity;
  message += '\0';
  message += auth.username;
  message += '\0';
  message += auth.password;
  return core::base64Encode(message);
}

}  // namespace mail
