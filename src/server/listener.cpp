/*
 * Accepts connections on one address and port and spreads them over the worker contexts. listenOn
 * turns the host and port texts into a listening acceptor; Listener::start takes it and spawns
 * acceptConnections, which admits each socket to connections_ and spawns its serveConnection. stop
 * ends this from outside by posting closeSocket to the acceptor's executor, where the accept loop
 * runs too, and waitUntilClosed then waits for the connections.
 */
#include "server/listener.hpp"

#include <netdb.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cctype>
#include <charconv>
#include <chrono>

#include "core/as_tuple.hpp"
#include "core/log.hpp"
#include "core/metrics.hpp"
#include "server/connection.hpp"

namespace server {
namespace asio = boost::asio;
using asio::ip::tcp;

using core::kAsTuple;

namespace {

// "listen tcp 127.0.0.1:80: <reason>", "listen tcp [::1]:80: ...", "listen tcp :80: ...".
std::string listenError(std::string_view hostText, std::string_view portText,
                        std::string_view reason) {
  std::string host(hostText);
  // "::1" becomes "[::1]", so its colons stay apart from the port's; a host already in brackets is
  // left alone. The find also proves the string is not empty before front() is called.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return "listen tcp " + host + ":" + std::string(portText) + ": " + std::string(reason);
}

// An IPv4 or IPv6 literal, the latter also in brackets.
core::Expected<asio::ip::address> parseHost(std::string_view hostText, std::string_view portText) {
  std::string literal(hostText);
  // "[]" is too short to be unwrapped and goes on to fail as an address.
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  boost::system::error_code ec;
  // Parses literals only and looks up no names, so "localhost" is refused.
  asio::ip::address address = asio::ip::make_address(literal, ec);
  if (ec) return core::Error{listenError(hostText, portText, "not an IP address")};
  return address;
}

}  // namespace

// Accepts a number, a TCP service name in any letter case, or nothing, which gives port 0 and
// leaves the choice to the system. hostText serves only the error message.
core::Expected<unsigned short> resolvePort(std::string_view portText, std::string_view hostText) {
  auto failure = [&](std::string_view reason) {
    return core::Error{listenError(hostText, portText, reason)};
  };
  if (portText.empty()) return static_cast<unsigned short>(0);
  if (std::all_of(portText.begin(), portText.end(), ::isdigit)) {
    unsigned long port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // ec catches digit strings that overflow unsigned long; the comparison catches the rest, from
    // 65536 up.
    if (ec != std::errc() || port > 65535) return failure("invalid port");
    return static_cast<unsigned short>(port);
  }
  if (portText.find(':') != std::string_view::npos) {
    return failure("address :" + std::string(portText) + ": too many colons");
  }
  std::string name(portText);
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  servent entry{};
  servent* found = nullptr;
  char scratch[4096];
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return failure("unknown port");
  }
  return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
}

core::Expected<tcp::acceptor> listenOn(asio::io_context& io, std::string_view hostText,
                                       std::string_view portText) {
  // Stays empty when no host was given, which later permits the fallback to IPv4.
  std::optional<asio::ip::address> host;
  if (!hostText.empty()) {
    core::Expected<asio::ip::address> parsed = parseHost(hostText, portText);
    if (!parsed) return parsed.error();
    host = *parsed;
  }
  core::Expected<unsigned short> port = resolvePort(portText, hostText);
  if (!port) return port.error();
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  // One IPv6 socket that also takes IPv4; an IPv4 socket where the host has no IPv6.
  tcp::endpoint endpoint(host.value_or(asio::ip::address_v6::any()), *port);
  acceptor.open(endpoint.protocol(), ec);
  // The option exists for IPv6 sockets only, so setting it on an IPv4 one would fail.
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  // Falls back only when no host was asked for. With a given address the error has to stand, since
  // the fallback would listen on every IPv4 interface instead.
  if (ec && !host) {
    acceptor = tcp::acceptor(io);
    endpoint = tcp::endpoint(tcp::v4(), *port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Error{listenError(hostText, portText, ec.message())};
  return acceptor;
}

// Members are initialised in declaration order, whatever the order here. acceptor_ must therefore
// be declared before backoff_, which uses its executor, and workers_ before connections_, which
// moves the parameter away after workers_ has been filled from it.
Listener::Listener(tcp::acceptor acceptor, const Router& router, const BearerToken* requiredToken,
                   std::vector<asio::io_context*> workers, ConnectionLimits limits)
    : acceptor_(std::move(acceptor)),
      backoff_(acceptor_.get_executor()),
      router_(router),
      requiredToken_(requiredToken),
      workers_(workers),
      limits_(limits),
      connections_(std::make_shared<OpenConnections>(std::move(workers))) {}

std::shared_ptr<Listener> Listener::start(tcp::acceptor acceptor, const Router& router,
                                          const BearerToken* requiredToken,
                                          std::vector<asio::io_context*> workers,
                                          ConnectionLimits limits) {
  auto listener = std::make_shared<Listener>(std::move(acceptor), router, requiredToken,
                                             std::move(workers), limits);
  // The coroutine holds its own shared_ptr, so the listener lives as long as the accept loop even
  // if the caller drops the returned one.
  asio::co_spawn(listener->acceptor_.get_executor(), acceptConnections(listener), asio::detached);
  return listener;
}

void Listener::stop() {
  accepting_ = false;
  // The acceptor and the timer are in use by the accept loop, so they are touched on its executor
  // rather than on the calling thread. The captured pointer keeps the listener alive until the
  // posted call has run.
  asio::post(acceptor_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
}

// Closes the listening socket before any idle connection, so that a caller whose kept connection
// was closed finds the port closed too, and retries elsewhere.
void Listener::closeSocket() {
  boost::system::error_code ignored;
  // Makes a pending accept finish with an error; the cancel below wakes the loop if it is sleeping
  // off a failed accept instead. Either way it then finds the acceptor closed and ends.
  acceptor_.close(ignored);
  backoff_.cancel();
  connections_->stop();
}

std::size_t Listener::waitUntilClosed(std::chrono::steady_clock::time_point deadline) {
  return connections_->waitUntilClosed(deadline);
}

asio::awaitable<void> Listener::acceptConnections(std::shared_ptr<Listener> self) {
  using namespace std::chrono_literals;
  // Out of descriptors the pending connection stays queued and accept fails again at once:
  // back off, as other servers do, rather than spin or stop.
  std::chrono::milliseconds backoff{0};
  // Tested again after each backoff, since stop may have closed the acceptor during the wait.
  // There must be at least one worker for the index and the remainder to be valid.
  for (std::size_t next = 0; self->acceptor_.is_open(); next = (next + 1) % self->workers_.size()) {
    auto [ec, socket] = co_await self->acceptor_.async_accept(*self->workers_[next], kAsTuple);
    if (!ec) {
      backoff = 0ms;
      auto executor = socket.get_executor();
      // admit(next) gets the index of the worker whose context the socket was accepted on. It runs
      // here, as an argument, so the connection is registered before its coroutine starts, and a
      // stop in between still finds it.
      asio::co_spawn(executor,
                     serveConnection(std::move(socket), self->router_, self->requiredToken_,
                                     self->limits_, self->connections_->admit(next)),
                     asio::detached);
      continue;
    }
    // Comes before the counting and logging, so that a deliberate stop does not show up as an
    // accept error.
    if (!self->acceptor_.is_open()) break;  // stopped
    // Doubles from 5 ms: 640 would become 1280 and is held at 1000.
    backoff = std::min<std::chrono::milliseconds>(backoff == 0ms ? 5ms : backoff * 2, 1000ms);
    core::metrics::count(core::metrics::Counter::acceptErrors);
    core::logLine({"accept error:",
                   ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms"});
    self->backoff_.expires_after(backoff);
    // The result is ignored: whether the time ran out or closeSocket cancelled the wait, the loop
    // condition decides what follows.
    co_await self->backoff_.async_wait(kAsTuple);
  }
}

}  // namespace server
