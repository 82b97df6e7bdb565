/*
 * Splits a server address into host and port at its last colon, and turns down forms in which that
 * split would be ambiguous. Errors quote the address with its control characters escaped.
 */
#include "mail/host_port.hpp"

#include "core/control_escape.hpp"

namespace mail {
namespace {

core::Error invalidAddress(std::string_view address, std::string_view reason) {
  return core::Error{"smtp: address \"" + core::escapeControls(address) +
                     "\": " + std::string(reason)};
}

}  // namespace

core::Expected<HostPort> splitHostPort(std::string_view address) {
  // The last colon, because an IPv6 host has its own: "[::1]:25" splits into "[::1]" and "25".
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return invalidAddress(address, "missing port");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" ends here too, so past this check the host has at least two characters and size()
    // - 2 cannot wrap.
    if (host.back() != ']') {
      return invalidAddress(
          address, host.find(']') == std::string_view::npos ? "missing \"]\"" : "text after \"]\"");
    }
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) {
      return invalidAddress(address, "unexpected bracket");
    }
  } else if (host.find(':') != std::string_view::npos) {
    // For example "::1:25", where the host would be "::1" without brackets.
    return invalidAddress(address, "too many colons");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return invalidAddress(address, "unexpected bracket");
  }
  if (port.find_first_of("[]") != std::string_view::npos) {
    return invalidAddress(address, "unexpected bracket");
  }
  return HostPort{std::string(host), std::string(port)};
}

}  // namespace mail
