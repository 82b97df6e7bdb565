#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "core/expected.hpp"
#include "net/approach.hpp"
#include "net/h2_session.hpp"
#include "net/http1_connection.hpp"

namespace net {

// A new connection by the approach: HTTP/2 when the TLS handshake chose it, else HTTP/1.1.
struct NewConnection {
  std::unique_ptr<Http1Connection> http1;
  std::shared_ptr<H2Session> http2;
};

boost::asio::awaitable<core::Expected<NewConnection>> connect(const Approach& approach,
                                                              Clock::time_point deadline);

// What a call reports when its time runs out before it could connect by the approach.
core::Error connectTimeout(const Approach& approach);

// "Basic ..." for user information "user:password" (already percent-decoded).
std::string basicCredentials(std::string_view userInfo);

}  // namespace net
