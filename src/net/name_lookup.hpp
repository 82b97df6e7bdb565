#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "core/expected.hpp"
#include "net/hop.hpp"

namespace net {

// The addresses of host:port (an IPv6 literal with or without brackets), from this thread's
// cache of the last minute's answers or from the system's resolver. A lookup that has not
// answered by `deadline` fails; the system call is left to finish on its own.
boost::asio::awaitable<core::Expected<boost::asio::ip::tcp::resolver::results_type>> lookUp(
    std::string host, std::string port, Clock::time_point deadline);

}  // namespace net
