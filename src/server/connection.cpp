#include "server/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <tuple>

#include "core/log.hpp"
#include "core/metrics.hpp"
#include "server/alert_count.hpp"
#include "server/bearer_token.hpp"
#include "server/http_answers.hpp"

namespace server {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Kind = RouteDecision::Kind;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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
    parser.body_limit(kMaxRequestBody);
    std::tie(ec, std::ignore) = co_await http::async_read(socket, buffer, parser, kTuple);
  }
  if ((declared && *declared > kMaxRequestBody) || ec == http::error::body_limit) {
    core::logLine({"params error:", "request body larger than " + std::to_string(kMaxRequestBody) +
                                        " bytes; not read"});
    countUndecodedAlert(parser.get().target());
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
  timer.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) socket.cancel();
  });
  std::array<char, 4096> scratch;
  for (std::size_t total = 0; total < 256 * 1024;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
    if (ec) break;
    total += n;
  }
  timer.cancel();
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router) {
  core::metrics::GaugeHold open(core::metrics::Gauge::inboundOpen);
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
        if (!admitted(request, socket)) {
          answer = unauthorizedAnswer();
          keepAlive = false;
          break;
        }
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
        keepAlive = false;
        break;
    }
    auto [writeError, written] = co_await asio::async_write(socket, asio::buffer(answer), kTuple);
    if (writeError || !keepAlive) break;
  }
  co_await closeGracefully(socket);
}

}  // namespace server
