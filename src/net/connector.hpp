#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "core/expected.hpp"
#include "net/h2_session.hpp"
#include "net/http1_connection.hpp"
#include "net/url_target.hpp"

namespace net {

// How one hop reaches its chat service: directly, or through an HTTP proxy (plain HTTP goes to
// the proxy as an absolute-form request; HTTPS goes through a CONNECT tunnel).
struct Route {
  UrlTarget target;
  std::optional<UrlTarget> proxy;

  // Connections are kept and shared between hops with the same key.
  std::string key() const;
  bool tunnelled() const { return proxy && target.scheme == "https"; }
  // Plain HTTP through a proxy: the request goes to the proxy in absolute form.
  bool forwarded() const { return proxy && !tunnelled(); }
};

// The route for a target, with the proxy the environment names for it. Fails when that proxy
// cannot be used (not an http:// URL).
core::Expected<Route> routeTo(UrlTarget target);

// A new connection along the route: HTTP/2 when the TLS handshake chose it, else HTTP/1.1.
struct NewConnection {
  std::unique_ptr<Http1Connection> http1;
  std::shared_ptr<H2Session> http2;
};

boost::asio::awaitable<core::Expected<NewConnection>> connect(const Route& route,
                                                              Clock::time_point deadline);

// What a call reports when its time runs out before it could connect along the route.
core::Error connectTimeout(const Route& route);

// "Basic ..." for user information "user:password" (already percent-decoded).
std::string basicCredentials(std::string_view userInfo);

}  // namespace net
