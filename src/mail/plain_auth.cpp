#include "mail/plain_auth.hpp"

#include "core/base64.hpp"

namespace mail {

core::Status checkAuthTarget(const PlainAuth& auth, std::string_view serverName, bool tls) {
  bool local = serverName == "localhost" || serverName == "127.0.0.1" || serverName == "::1";
  if (!tls && !local) return core::Error{"unencrypted connection"};
  if (serverName != auth.host) return core::Error{"wrong host name"};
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
