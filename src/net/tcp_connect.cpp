/*
 * Tries endpoints in turn on one stream and returns the outcome of the last try, which is no error
 * once a connection is up.
 */
#include "net/tcp_connect.hpp"

#include <boost/beast/core/error.hpp>
#include <tuple>

#include "core/as_tuple.hpp"

namespace net {
namespace asio = boost::asio;

asio::awaitable<boost::system::error_code> connectFirst(core::TcpStream& stream,
                                                        const Addresses& addresses) {
  // This is the result when the address list is empty.
  boost::system::error_code error = asio::error::host_not_found;
  for (const asio::ip::tcp::endpoint& endpoint : addresses) {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
    // The socket must match the endpoint's family, as IPv4 and IPv6 addresses may alternate.
    stream.socket().open(endpoint.protocol(), error);
    if (error) break;
    std::tie(error) = co_await stream.async_connect(endpoint, core::kAsTuple);
    if (!error || error == boost::beast::error::timeout) break;
  }
  co_return error;
}

}  // namespace net
