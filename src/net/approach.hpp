#pragma once

#include <optional>
#include <string>

#include "core/expected.hpp"
#include "net/url_target.hpp"

namespace net {

// How a call reaches its chat service: directly, or through an HTTP proxy (plain HTTP goes to
// the proxy as an absolute-form request; HTTPS goes through a CONNECT tunnel).
struct Approach {
  UrlTarget target;
  std::optional<UrlTarget> proxy;

  // Connections are kept and shared between calls with the same key.
  std::string key() const;
  bool tunnelled() const { return proxy && target.scheme == "https"; }
  // Plain HTTP through a proxy: the request goes to the proxy in absolute form.
  bool forwarded() const { return proxy && !tunnelled(); }
};

// The approach to a target, with the proxy the environment names for it. Fails when that proxy
// cannot be used (not an http:// URL).
core::Expected<Approach> approachTo(UrlTarget target);

}  // namespace net
