#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "server/router.hpp"

namespace server {

// The TCP port a listening address's port text names: digits, the empty text (0: the system
// picks), or a service name looked up without regard to case. Errors name hostText too.
core::Expected<unsigned short> resolvePort(std::string_view portText,
                                           std::string_view hostText = {});

// Opens the listening socket for hostText:portText, with address reuse. The host is an IPv4 or
// IPv6 literal; empty, it is every IPv4 and IPv6 interface.
core::Expected<boost::asio::ip::tcp::acceptor> listenOn(boost::asio::io_context& io,
                                                        std::string_view hostText,
                                                        std::string_view portText);

// Accepts connections for ever, serving each on its own coroutine; the router is read-only.
// Connections are dealt in turn to the workers: io_contexts that one thread each runs, so that a
// connection, its handler and its outbound calls stay on one thread without locks.
boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor, const Router& router,
                                   std::vector<boost::asio::io_context*> workers);

}  // namespace server
