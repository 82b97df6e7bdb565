// What the socket-level tests share: a listening socket on a free loopback port, and a loop that
// reads or writes one byte at a time until the stream under test gives up.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace loopback {

struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd;
  unsigned short port;
};

// A byte at a time, so that a busy peer always has the next one ready; gives what failed.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> transferBytesUntilFailure(Stream& stream,
                                                                            bool writes) {
  namespace asio = boost::asio;
  char byte = 'y';
  while (true) {
    auto [error, n] = writes ? co_await stream.async_write_some(asio::buffer(&byte, 1),
                                                                asio::as_tuple(asio::use_awaitable))
                             : co_await stream.async_read_some(asio::buffer(&byte, 1),
                                                               asio::as_tuple(asio::use_awaitable));
    if (error) co_return error;
  }
}

}  // namespace loopback
