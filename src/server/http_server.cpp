/*
 * Listens on a TCP port and answers HTTP requests with coroutines. listenOn resolves the port text
 * and opens the acceptor that serve takes over; serve loops without end and spawns a detached
 * serveConnection for each accepted socket, on the next worker in turn. serveConnection reads one
 * header at a time, lets the router decide, and leaves a routed request's body and handler to
 * runRoute. The router is held by reference throughout, so it must outlive serve and the
 * connections.
 */
#include "server/http_server.hpp"

#include <netdb.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <tuple>

#include "core/log.hpp"
#include "server/http_answers.hpp"

namespace server {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Kind = RouteDecision::Kind;

namespace {

// Makes an awaited operation return its error code beside its result instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string listenError(std::string_view portText, std::string_view reason) {
  return "listen tcp :" + std::string(portText) + ": " + std::string(reason);
}

// Tells errors the HTTP parser raised from socket errors, which have another category. A peer that
// closed between requests (end_of_stream) or inside a message (partial_message) is not one to send
// a 400 to.
bool isHttpSyntaxError(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool expectsContinue(const http::request<http::string_body>& request) {
  auto expect = request.find(http::field::expect);
  if (expect == request.end()) return false;
  std::string value(expect->value());
  std::transform(value.begin(), value.end(), value.begin(), ::tolower);
  return value == "100-continue";
}

// States only what departs from the version's default: 1.1 (version 11) keeps connections open, so
// just a close is announced; 1.0 closes, so just keeping it open is.
AnswerOptions answerOptionsFor(const http::request<http::string_body>& request, bool keepAlive) {
  AnswerOptions options;
  options.head = request.method() == http::verb::head;
  options.close = !keepAlive && request.version() >= 11;
  options.keepAlive = keepAlive && request.version() < 11;
  return options;
}

// Reads the body of a routed request and runs its handler. Returns whether the connection may
// carry another request.
asio::awaitable<bool> runRoute(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                               http::request_parser<http::string_body>& parser, Handler handler) {
  // The caller may be holding its body back until it is told to go on. A chunked body has no
  // declared length, counts as 0 here and is invited too; one declared over the bound is not.
  if (!parser.is_done() && expectsContinue(parser.get()) &&
      parser.content_length().value_or(0) <= kMaxRequestBody) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(kContinueAnswer), kTuple);
    if (ec) co_return false;
  }
  // Checked here rather than by the parser's header check, so that a declared length over the
  // bound still reaches the route's "params error:" line instead of a bare 400.
  boost::optional<std::uint64_t> declared = parser.content_length();
  boost::system::error_code ec;
  if (!declared || *declared <= kMaxRequestBody) {
    // Also stops a chunked body, whose size is known only as it arrives, with the body_limit error
    // tested below.
    parser.body_limit(kMaxRequestBody);
    std::tie(ec, std::ignore) = co_await http::async_read(socket, buffer, parser, kTuple);
  }
  if ((declared && *declared > kMaxRequestBody) || ec == http::error::body_limit) {
    core::logLine({"params error:", "request body larger than " + std::to_string(kMaxRequestBody) +
                                        " bytes; not read"});
    // The handler is skipped. Unread body bytes would be taken for the next request's header, so
    // the connection must not be reused.
    co_return false;
  }
  // A body cut short is still decoded; the caller simply will not get its answer.
  co_await handler(parser.get().body());
  co_return !ec;
}

// Half-closes, then reads what the peer still sends for a moment: closing with unread bytes
// would reset the connection and could destroy the answer before the peer has read it.
asio::awaitable<void> closeGracefully(tcp::socket& socket) {
  using namespace std::chrono_literals;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(500ms);
  // The 500 ms cover the whole drain, not each read. A cancelled wait reports an error, and must
  // then leave the socket alone, since the reference may outlive it.
  timer.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) socket.cancel();
  });
  std::array<char, 4096> scratch;
  // Bounds the drain by size as well: a peer that keeps sending is cut off after 256 KiB, at least
  // 64 reads of 4096 bytes. The peer's own close or the timer ends it earlier through ec.
  for (std::size_t total = 0; total < 256 * 1024;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    total += n;
  }
  timer.cancel();
}

}  // namespace

core::Expected<unsigned short> resolvePort(std::string_view portText) {
  // Port 0 lets the system pick a free port at bind.
  if (portText.empty()) return static_cast<unsigned short>(0);
  if (std::all_of(portText.begin(), portText.end(), ::isdigit)) {
    unsigned long port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // Two checks: a digit string too long for unsigned long fails in from_chars, while "65536"
    // parses and is caught by the range.
    if (ec != std::errc() || port > 65535)
      return core::Error{listenError(portText, "invalid port")};
    return static_cast<unsigned short>(port);
  }
  if (portText.find(':') != std::string_view::npos) {
    return core::Error{
        listenError(portText, "address :" + std::string(portText) + ": too many colons")};
  }
  std::string name(portText);
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  servent entry{};
  servent* found = nullptr;
  char scratch[4096];
  // A service that is not listed can be reported as success with a null result, so both have to be
  // tested.
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr) {
    return core::Error{listenError(portText, "unknown port")};
  }
  // s_port is in network byte order: port 80 reads as 20480 on a little-endian host until it is
  // swapped.
  return static_cast<unsigned short>(ntohs(static_cast<uint16_t>(found->s_port)));
}

core::Expected<tcp::acceptor> listenOn(asio::io_context& io, std::string_view portText) {
  core::Expected<unsigned short> port = resolvePort(portText);
  if (!port) return port.error();
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  // One IPv6 socket that also takes IPv4; an IPv4 socket where the host has no IPv6.
  tcp::endpoint endpoint(tcp::v6(), *port);
  acceptor.open(endpoint.protocol(), ec);
  // Has to precede the bind, after which the system no longer accepts this option.
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    // Starts from a fresh acceptor because the IPv6 one may be open already, if only the option
    // failed, and an open acceptor cannot be opened again.
    acceptor = tcp::acceptor(io);
    endpoint = tcp::endpoint(tcp::v4(), *port);
    acceptor.open(endpoint.protocol(), ec);
  }
  // Lets a restarted server bind while old connections on the port linger in TIME_WAIT. Each step
  // runs only if ec is still clear, so the first failure is the one reported.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Error{listenError(portText, ec.message())};
  return acceptor;
}

asio::awaitable<void> serve(tcp::acceptor acceptor, const Router& router,
                            std::vector<asio::io_context*> workers) {
  using namespace std::chrono_literals;
  // Out of descriptors the pending connection stays queued and accept fails again at once:
  // back off, as other servers do, rather than spin or stop.
  std::chrono::milliseconds backoff{0};
  asio::steady_timer timer(acceptor.get_executor());
  // Round robin over the workers, of which there must be at least one. With three, sockets go to
  // 0, 1, 2, 0; a failed accept also moves on.
  for (std::size_t next = 0;; next = (next + 1) % workers.size()) {
    auto [ec, socket] = co_await acceptor.async_accept(*workers[next], kTuple);
    if (!ec) {
      backoff = 0ms;
      // Taken before the call below, whose arguments may be evaluated in any order, so the socket
      // could already have been moved from.
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serveConnection(std::move(socket), router), asio::detached);
      continue;
    }
    // Waits of 5, 10, 20 and so on up to 640 ms, then 1000 ms each time; one successful accept
    // starts over.
    backoff = std::min<std::chrono::milliseconds>(backoff == 0ms ? 5ms : backoff * 2, 1000ms);
    core::logLine({"accept error:",
                   ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms"});
    timer.expires_after(backoff);
    co_await timer.async_wait(kTuple);
  }
}

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router) {
  // Outlives the single request: bytes read past its end belong to the next one, which a
  // pipelining caller may have sent already.
  boost::beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeader);
    parser.body_limit(boost::none);  // bounded once the route is known
    auto [readError, n] = co_await http::async_read_header(socket, buffer, parser, kTuple);
    if (readError) {
      if (readError == http::error::header_limit) {
        co_await asio::async_write(
            socket, asio::buffer(badRequestAnswer("431 Request Header Fields Too Large")), kTuple);
      } else if (isHttpSyntaxError(readError)) {
        co_await asio::async_write(socket, asio::buffer(badRequestAnswer("400 Bad Request")),
                                   kTuple);
      }
      break;
    }
    const auto& request = parser.get();
    RouteDecision decision = router.decide(request.target());
    bool keepAlive = request.keep_alive();
    std::string answer;
    switch (decision.kind) {
      case Kind::Handle:
        // runRoute must stay on the left of &&: the other way round, a request that asks for a
        // close would skip its handler.
        keepAlive = co_await runRoute(socket, buffer, parser, decision.handler) && keepAlive;
        answer = emptyOkAnswer(answerOptionsFor(request, keepAlive));
        break;
      case Kind::NotFound:
      case Kind::Redirect:
        keepAlive = keepAlive && parser.is_done();  // an unread body ends the connection
        answer = decision.kind == Kind::NotFound
                     ? notFoundAnswer(answerOptionsFor(request, keepAlive))
                     : redirectAnswer(decision.location, answerOptionsFor(request, keepAlive));
        break;
      case Kind::BadRequest:
        answer = badRequestAnswer("400 Bad Request");
        // badRequestAnswer announces a close, so the loop has to end after it.
        keepAlive = false;
        break;
    }
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(answer), kTuple);
    if (writeError || !keepAlive) break;
  }
  co_await closeGracefully(socket);
}

}  // namespace server
