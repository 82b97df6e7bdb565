#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/bearer_token.hpp"
#include "server/connection_limits.hpp"
#include "server/open_connections.hpp"
#include "server/router.hpp"

namespace server {

// Serves the requests of one connection in order until it closes, within limits; a request to
// a route must carry the required token, unless that is null. The router and the token must
// outlive every connection.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router, const BearerToken* requiredToken,
                                             const ConnectionLimits& limits,
                                             OpenConnections::Entry entry);

}  // namespace server
