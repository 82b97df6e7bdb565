#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>

#include "server/router.hpp"

namespace server {

inline constexpr std::size_t kMaxRequestBody = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxRequestHeader = 64 * 1024;

// Serves the requests of one connection in order until it closes.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket,
                                             const Router& router);

}  // namespace server
