#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/connection_limits.hpp"
#include "server/open_connections.hpp"
#include "server/router.hpp"

namespace server {

// Serves the requests of one connection in order until it closes, within limits. The router
// must outlive every connection.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router, const ConnectionLimits& limits,
                                             OpenConnections::Entry entry);

}  // namespace server
