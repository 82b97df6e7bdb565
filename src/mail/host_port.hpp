#pragma once

#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace mail {

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[host]:port" (an IPv6 address must be bracketed; the port may be empty).
// The error says what is wrong with the address.
core::Expected<HostPort> splitHostPort(std::string_view address);

}  // namespace mail
