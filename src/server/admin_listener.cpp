#include "server/admin_listener.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>

#include "core/as_tuple.hpp"
#include "core/http_syntax.hpp"
#include "core/metrics.hpp"
#include "core/tcp_stream.hpp"
#include "core/test_time_scale.hpp"
#include "server/connection_places.hpp"
#include "server/http_answers.hpp"
#include "server/listener.hpp"
#include "server/metrics_text.hpp"

namespace server {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using core::kAsTuple;

namespace {

// A scraper or a probe needs few connections and small requests, and sends its request at once:
// a new connection's first request must have arrived within the first wait, a kept-alive one's
// next request within the longer wait (it closes after it), an answer gone out within the write
// limit. Connections waiting for a request give way to new ones (see ConnectionPlaces), so that
// idle connections cannot shut health checks out.
constexpr std::size_t kMaxConnections = 16;
constexpr std::size_t kMaxRequestHeader = 8 * 1024;
constexpr std::chrono::milliseconds kFirstRequestWait = 5s;
constexpr std::chrono::milliseconds kRequestWait = 60s;
constexpr auto kWriteLimit = 10s;

// Tests shorten the waits for a request.
std::chrono::milliseconds scaled(std::chrono::milliseconds wait) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      static_cast<double>(wait.count()) * core::testTimeScale()));
}

asio::awaitable<void> serveAdminConnection(core::TcpStream stream,
                                           std::shared_ptr<ConnectionPlaces> places,
                                           std::span<const Route> routes,
                                           const std::function<bool()>& ready) {
  std::optional<ConnectionPlaces::Place> place = places->take(stream);
  if (!place) co_return;  // every place is answering: closed as it goes
  beast::flat_buffer buffer(2 * kMaxRequestHeader);
  for (std::chrono::milliseconds wait = scaled(kFirstRequestWait);; wait = scaled(kRequestWait)) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHeader);
    stream.expires_after(wait);
    place->setWaiting(true);
    auto [readError, n] = co_await http::async_read(stream, buffer, parser, kAsTuple);
    place->setWaiting(false);
    std::string bytes;
    bool keepAlive = false;
    if (!readError) {
      const auto& request = parser.get();
      keepAlive = request.keep_alive() && request.version() >= 11;
      bytes = adminAnswer(request.method(), request.target(), keepAlive, ready(), routes);
    } else if (core::isHttpSyntaxError(readError)) {
      bytes = badRequestAnswer("400 Bad Request");  // a body, too much, bad syntax
    } else {
      break;  // closed, timed out
    }
    stream.expires_after(kWriteLimit);
    auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(bytes), kAsTuple);
    if (writeError || !keepAlive) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// `routes` and `ready` live as long as the listener, past every connection's coroutine.
asio::awaitable<void> acceptAdminConnections(tcp::acceptor acceptor, std::span<const Route> routes,
                                             const std::function<bool()>& ready) {
  auto places = std::make_shared<ConnectionPlaces>(kMaxConnections);
  asio::steady_timer backoff(acceptor.get_executor());
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (ec) {  // out of descriptors, most likely: the main listener reports those
      backoff.expires_after(100ms);
      co_await backoff.async_wait(kAsTuple);
      continue;
    }
    asio::co_spawn(acceptor.get_executor(),
                   serveAdminConnection(core::TcpStream(std::move(socket)), places, routes, ready),
                   asio::detached);
  }
}

}  // namespace

std::string adminAnswer(http::verb method, std::string_view target, bool keepAlive, bool ready,
                        std::span<const Route> routes) {
  constexpr std::string_view kPlain = "text/plain; charset=utf-8";
  std::string_view path = target.substr(0, target.find('?'));
  bool head = method == http::verb::head;
  AnswerOptions options{head, !keepAlive, false};
  bool known = path == "/metrics" || path == "/-/healthy" || path == "/-/ready";
  if (!known) return answerWithBody("404 Not Found", kPlain, "404 page not found\n", options);
  if (method != http::verb::get && !head) {
    return answerWithBody("405 Method Not Allowed", kPlain, "405 method not allowed\n", options,
                          "Allow: GET, HEAD\r\n");
  }
  if (path == "/metrics") {
    return answerWithBody("200 OK", kMetricsContentType,
                          metricsText(routes, core::metrics::totals(), readProcessFigures()),
                          options);
  }
  if (path == "/-/healthy" || ready) return answerWithBody("200 OK", kPlain, "OK\n", options);
  return answerWithBody("503 Service Unavailable", kPlain, "not accepting connections\n", options);
}

core::Expected<std::unique_ptr<AdminListener>> AdminListener::start(std::string_view hostText,
                                                                    std::string_view portText,
                                                                    std::span<const Route> routes,
                                                                    std::function<bool()> ready) {
  std::unique_ptr<AdminListener> admin(new AdminListener(routes, std::move(ready)));
  core::Expected<tcp::acceptor> acceptor = listenOn(admin->io_, hostText, portText);
  if (!acceptor) return acceptor.error();
  asio::co_spawn(admin->io_,
                 acceptAdminConnections(std::move(*acceptor), admin->routes_, admin->ready_),
                 asio::detached);
  admin->thread_ = std::thread([io = &admin->io_] { io->run(); });
  return admin;
}

AdminListener::~AdminListener() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace server
