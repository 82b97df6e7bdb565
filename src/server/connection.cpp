#include "server/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include "core/as_tuple.hpp"
#include "core/ascii_case.hpp"
#include "core/buffered_parse.hpp"
#include "core/http_syntax.hpp"
#include "core/metrics.hpp"
#include "core/tcp_stream.hpp"
#include "core/write_at_once.hpp"
#include "server/bearer_token.hpp"
#include "server/http_answers.hpp"
#include "server/request_framing.hpp"
#include "server/request_parser.hpp"

namespace server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Kind = RouteDecision::Kind;
using Parser = RequestParser;

using core::isHttpSyntaxError;
using core::kAsTuple;

namespace {

AnswerOptions answerOptionsFor(const Parser& request, bool keepAlive) {
  AnswerOptions options;
  options.head = request.method() == http::verb::head;
  options.close = !keepAlive && request.version() >= 11;
  options.keepAlive = keepAlive && request.version() < 11;
  return options;
}

// CutShort: the caller stopped sending; TimedOut: it sent too slowly and gets no answer.
enum class BodyRead { Complete, CutShort, TimedOut, TooLarge, Malformed };

// One connection's requests, in order. The stream's deadline is set before every wait on the
// caller; when it passes, whatever waits on the caller ends. The handler runs with no wait
// pending, so nothing cuts it.
class Connection {
 public:
  Connection(tcp::socket socket, const Router& router, const BearerToken* requiredToken,
             const ConnectionLimits& limits, OpenConnections::Entry entry)
      : stream_(std::move(socket)),
        buffer_(limits.maxReadBuffer),
        router_(router),
        requiredToken_(requiredToken),
        limits_(limits),
        entry_(std::move(entry)) {}

  // Owned by the one coroutine frame that serves it: frames stay for as long as a connection
  // is open, and every caller holding an alert holds them.
  static asio::awaitable<void> serve(std::unique_ptr<Connection> self);

 private:
  asio::awaitable<bool> waitForRequest();
  asio::awaitable<bool> serveRequest();
  asio::awaitable<bool> serveRoute(Parser& parser, const RouteDecision& decision);
  asio::awaitable<BodyRead> readBody(Parser& parser);
  asio::awaitable<bool> send(std::string bytes);
  core::Error bodyTooLarge() const;
  asio::awaitable<void> closeGracefully();
  bool mayTakeAnother();

  core::metrics::GaugeHold open_{core::metrics::Gauge::inboundOpen};
  core::TcpStream stream_;
  beast::flat_buffer buffer_;
  const Router& router_;
  const BearerToken* requiredToken_;  // null: any caller may
  const ConnectionLimits limits_;
  OpenConnections::Entry entry_;  // declared after stream_, so it is gone before the stream
};

asio::awaitable<void> Connection::serve(std::unique_ptr<Connection> self) {
  self->entry_.attach(self->stream_);
  while (co_await self->waitForRequest()) {
    self->entry_.setBusy(true);
    bool again = co_await self->serveRequest();
    self->entry_.setBusy(false);
    if (!again) break;
  }
  co_await self->closeGracefully();
}

// Whether a request has begun: bytes already read, or the first ones within the idle limit.
// Once the listener is stopping, a connection takes no request that has not begun to arrive.
asio::awaitable<bool> Connection::waitForRequest() {
  if (buffer_.size() > 0) co_return true;
  if (!mayTakeAnother()) co_return false;
  stream_.expires_after(limits_.idle);
  entry_.setIdle(true);
  // As much as the buffer's read would take: a few hundred bytes for a new connection.
  auto [error, n] = co_await stream_.async_read_some(
      buffer_.prepare(beast::read_size(buffer_, limits_.maxReadBuffer)), kAsTuple);
  entry_.setIdle(false);
  buffer_.commit(n);
  co_return !error;
}

// Returns whether the connection may carry another request.
asio::awaitable<bool> Connection::serveRequest() {
  Parser parser;
  parser.header_limit(limits_.maxHeader);
  parser.body_limit(boost::none);  // bounded once the route is known
  stream_.expires_after(limits_.header);
  boost::system::error_code readError =
      core::parseBuffered(parser, buffer_, core::ParseUntil::headerDone);
  if (readError == http::error::need_more) {
    std::tie(readError, std::ignore) =
        co_await http::async_read_header(stream_, buffer_, parser, kAsTuple);
  }
  if (readError == http::error::header_limit || readError == http::error::buffer_overflow) {
    co_await send(badRequestAnswer("431 Request Header Fields Too Large"));
    co_return false;
  }
  if (readError) {
    if (isHttpSyntaxError(readError)) co_await send(badRequestAnswer("400 Bad Request"));
    co_return false;
  }
  if (!hasUnambiguousFraming(parser)) {
    co_await send(badRequestAnswer("400 Bad Request"));
    co_return false;
  }
  const Parser& request = parser;
  RouteDecision decision = router_.decide(request.target());
  bool keepAlive = false;
  std::string answer;
  switch (decision.kind) {
    case Kind::Handle:
      co_return co_await serveRoute(parser, decision);
    case Kind::NotFound:
    case Kind::Redirect:
      // An unread body ends the connection.
      keepAlive = request.keepsAlive() && parser.is_done() && mayTakeAnother();
      answer = decision.kind == Kind::NotFound
                   ? notFoundAnswer(answerOptionsFor(request, keepAlive))
                   : redirectAnswer(decision.location, answerOptionsFor(request, keepAlive));
      break;
    case Kind::BadRequest:
      answer = badRequestAnswer("400 Bad Request");
      keepAlive = false;
      break;
  }
  co_return co_await send(std::move(answer)) && keepAlive;
}

// A request to a route: the caller's token, the body, the handler and the answer it asks for.
// A coroutine of its own keeps serveRequest's frame small: Asio reuses the memory of frames up
// to 1020 bytes only, and allocates a larger one anew for every request.
asio::awaitable<bool> Connection::serveRoute(Parser& parser, const RouteDecision& decision) {
  const Parser& request = parser;
  if (!admitted(requiredToken_, request, stream_.socket())) {
    co_await send(unauthorizedAnswer());
    co_return false;
  }
  BodyRead body = co_await readBody(parser);
  if (body == BodyRead::Malformed) {
    co_await send(badRequestAnswer("400 Bad Request"));
    co_return false;
  }
  // A handler can wait seconds for a chat service: with no bytes of a next request read, the
  // buffer is let go meanwhile and taken anew when the caller sends again.
  if (body != BodyRead::TooLarge && buffer_.size() == 0) buffer_.shrink_to_fit();
  // A body cut short is still decoded; the caller simply will not get its answer. A body too
  // large to read reaches the route as the error its "params error:" line gives.
  Request received{std::string_view(parser.body()), decision.query};
  if (body == BodyRead::TooLarge) received.body = bodyTooLarge();
  Answer answer;
  {
    core::metrics::AlertMetrics alert(decision.place, decision.route->outcomes);
    answer = co_await decision.route->handler(std::move(received), alert);
  }
  if (body == BodyRead::TimedOut) co_return false;
  bool keepAlive = request.keepsAlive() && body == BodyRead::Complete && mayTakeAnother();
  co_return co_await send(routeAnswer(answer, answerOptionsFor(request, keepAlive))) && keepAlive;
}

// The body of a routed request, within the body limits: each wait for more bytes, and the whole.
asio::awaitable<BodyRead> Connection::readBody(Parser& parser) {
  // Checked here rather than by the parser's header check, so that a declared length over the
  // bound still reaches the route's "params error:" line instead of a bare 400.
  boost::optional<std::uint64_t> declared = parser.content_length();
  if (declared && *declared > limits_.maxBody) co_return BodyRead::TooLarge;
  if (!parser.is_done() && parser.expectsContinue() &&
      !co_await send(std::string(kContinueAnswer))) {
    co_return BodyRead::CutShort;
  }
  parser.body_limit(limits_.maxBody);
  auto end = std::chrono::steady_clock::now() + limits_.body;
  boost::system::error_code error =
      core::parseBuffered(parser, buffer_, core::ParseUntil::messageDone);
  while (error == http::error::need_more) {
    stream_.expires_at(std::min(std::chrono::steady_clock::now() + limits_.bodyWait, end));
    std::tie(error, std::ignore) =
        co_await http::async_read_some(stream_, buffer_, parser, kAsTuple);
    if (!error && !parser.is_done()) error = http::error::need_more;
  }
  if (error == http::error::body_limit) co_return BodyRead::TooLarge;
  if (isHttpSyntaxError(error)) co_return BodyRead::Malformed;  // buffer_overflow included
  if (error == beast::error::timeout) co_return BodyRead::TimedOut;
  if (error) co_return BodyRead::CutShort;
  co_return BodyRead::Complete;
}

// While the listener is stopping, a connection takes a further request only when its bytes have
// already arrived (pipelined behind the one being answered): the caller sent it before it could
// learn of the stop, and may not be able to tell whether it was handled.
bool Connection::mayTakeAnother() {
  boost::system::error_code error;
  return !entry_.stopping() || buffer_.size() > 0 || stream_.socket().available(error) > 0;
}

core::Error Connection::bodyTooLarge() const {
  return {"request body larger than " + std::to_string(limits_.maxBody) + " bytes; not read"};
}

asio::awaitable<bool> Connection::send(std::string bytes) {
  stream_.expires_after(limits_.write);
  asio::const_buffer rest = asio::buffer(bytes);
  boost::system::error_code error;
  if (!core::writeAtOnce(stream_, rest, error)) {
    std::tie(error, std::ignore) = co_await asio::async_write(stream_, rest, kAsTuple);
  }
  co_return !error;
}

// Half-closes, then reads what the peer still sends for a moment: closing with unread bytes
// would reset the connection and could destroy the answer before the peer has read it.
asio::awaitable<void> Connection::closeGracefully() {
  boost::system::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(limits_.closeLinger);
  std::array<char, 4096> scratch;
  for (std::size_t total = 0; total < limits_.maxLingerBytes;) {
    auto [error, n] = co_await stream_.async_read_some(asio::buffer(scratch), kAsTuple);
    if (error) break;
    total += n;
  }
}

}  // namespace

asio::awaitable<void> serveConnection(tcp::socket socket, const Router& router,
                                      const BearerToken* requiredToken,
                                      const ConnectionLimits& limits,
                                      OpenConnections::Entry entry) {
  return Connection::serve(std::make_unique<Connection>(std::move(socket), router, requiredToken,
                                                        limits, std::move(entry)));
}

}  // namespace server
