#pragma once

#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace mail {

// Credentials for the PLAIN mechanism, bound to the server name they may be sent to.
struct PlainAuth {
  std::string identity;  // authorisation identity
  std::string username;
  std::string password;
  std::string host;
};

// Whether the credentials may go out on this connection: only over TLS or to the local
// machine, and only to the host they are bound to.
core::Status checkAuthTarget(const PlainAuth& auth, std::string_view serverName, bool tls);

// The initial response of "AUTH PLAIN": identity NUL username NUL password, in base64.
std::string plainInitialResponse(const PlainAuth& auth);

}  // namespace mail
