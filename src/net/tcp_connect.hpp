#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/tcp_stream.hpp"
#include "net/resolver_threads.hpp"

namespace net {

// Connects the stream to the first address that takes the connection, trying them in order,
// each on a socket opened for it, all within the stream's expiry. Gives the last address's
// error; a time-out, or a socket that cannot be had (out of descriptors), ends the tries at once.
boost::asio::awaitable<boost::system::error_code> connectFirst(core::TcpStream& stream,
                                                               const Addresses& addresses);

}  // namespace net
