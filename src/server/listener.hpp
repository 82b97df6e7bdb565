#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "core/expected.hpp"
#include "server/bearer_token.hpp"
#include "server/connection_limits.hpp"
#include "server/open_connections.hpp"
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

// Accepts connections on a listening socket and serves each on its own coroutine, until stopped.
// Connections are dealt in turn to the workers: io_contexts that one thread each runs, so that a
// connection, its handler and its outbound calls stay on one thread without locks.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Starts accepting on the acceptor's executor. A request to a route must carry the required
  // token, unless that is null. The router and the token must outlive the listener and every
  // connection; they are only read.
  static std::shared_ptr<Listener> start(boost::asio::ip::tcp::acceptor acceptor,
                                         const Router& router, const BearerToken* requiredToken,
                                         std::vector<boost::asio::io_context*> workers,
                                         ConnectionLimits limits);

  // False from the moment stop() is called: for readiness checks. Any thread.
  bool accepting() const { return accepting_.load(); }

  // From any thread; returns at once. Closes the listening socket, so that new connections are
  // refused; closes the connections that wait for a request; a request already begun is served,
  // and so are requests pipelined behind it that have arrived by its answer; the last answer on
  // a connection carries "Connection: close".
  void stop();

  // After stop(), from a thread that is not a worker: blocks until every connection has closed
  // or the deadline has passed, and returns how many requests were still in progress then.
  std::size_t waitUntilClosed(std::chrono::steady_clock::time_point deadline);

  Listener(boost::asio::ip::tcp::acceptor acceptor, const Router& router,
           const BearerToken* requiredToken, std::vector<boost::asio::io_context*> workers,
           ConnectionLimits limits);

 private:
  static boost::asio::awaitable<void> acceptConnections(std::shared_ptr<Listener> self);
  void closeSocket();

  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer backoff_;  // on the acceptor's executor, like acceptor_
  const Router& router_;
  const BearerToken* requiredToken_;
  std::vector<boost::asio::io_context*> workers_;
  ConnectionLimits limits_;
  std::shared_ptr<OpenConnections> connections_;
  std::atomic<bool> accepting_{true};
};

}  // namespace server
