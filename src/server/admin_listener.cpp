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
// A scraper or a probe needs few connections and small requests; a request must have arrived
// within the wait (an idle kept-alive connection closes after it), an answer gone out within the
// write limit.
constexpr std::size_t kMaxConnections = 16;
constexpr std::size_t kMaxRequestHeader = 8 * 1024;
constexpr auto kRequestWait = 60s;
constexpr auto kWriteLimit = 10s;

std::string answer(std::string_view status, std::string_view contentType, std::string_view body,
                   bool head, bool keepAlive, std::string_view extraHeaders = {}) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += contentType;
  out += "\r\nDate: " + httpDate() + "\r\n";
  out += extraHeaders;
  if (!keepAlive) out += "Connection: close\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!head) out += body;
  return out;
}

asio::awaitable<void> serveAdminConnection(core::TcpStream stream,
                                           std::shared_ptr<std::size_t> open,
                                           std::span<const Route> routes,
                                           const std::function<bool()>& ready) {
  beast::flat_buffer buffer(2 * kMaxRequestHeader);
  while (true) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHeader);
    stream.expires_after(kRequestWait);
    auto [readError, n] = co_await http::async_read(stream, buffer, parser, kAsTuple);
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
  --*open;
}

// `routes` and `ready` live as long as the listener, past every connection's coroutine.
asio::awaitable<void> acceptAdminConnections(tcp::acceptor acceptor, std::span<const Route> routes,
                                             const std::function<bool()>& ready) {
  auto open = std::make_shared<std::size_t>(0);
  asio::steady_timer backoff(acceptor.get_executor());
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (ec) {  // out of descriptors, most likely: the main listener reports those
      backoff.expires_after(100ms);
      co_await backoff.async_wait(kAsTuple);
      continue;
    }
    if (*open >= kMaxConnections) continue;  // closed as it goes
    ++*open;
    asio::co_spawn(acceptor.get_executor(),
                   serveAdminConnection(core::TcpStream(std::move(socket)), open, routes, ready),
                   asio::detached);
  }
}

}  // namespace

std::string adminAnswer(http::verb method, std::string_view target, bool keepAlive, bool ready,
                        std::span<const Route> routes) {
  constexpr std::string_view kPlain = "text/plain; charset=utf-8";
  std::string_view path = target.substr(0, target.find('?'));
  bool head = method == http::verb::head;
  bool known = path == "/metrics" || path == "/-/healthy" || path == "/-/ready";
  if (!known) return answer("404 Not Found", kPlain, "404 page not found\n", head, keepAlive);
  if (method != http::verb::get && !head) {
    return answer("405 Method Not Allowed", kPlain, "405 method not allowed\n", false, keepAlive,
                  "Allow: GET, HEAD\r\n");
  }
  if (path == "/metrics") {
    return answer("200 OK", kMetricsContentType,
                  metricsText(routes, core::metrics::totals(), readProcessFigures()), head,
                  keepAlive);
  }
  if (path == "/-/healthy") return answer("200 OK", kPlain, "OK\n", head, keepAlive);
  if (ready) return answer("200 OK", kPlain, "OK\n", head, keepAlive);
  return answer("503 Service Unavailable", kPlain, "not accepting connections\n", head, keepAlive);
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
