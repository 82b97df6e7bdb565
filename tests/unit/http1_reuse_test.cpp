// Whether a kept HTTPS connection may carry the next exchange, against a TLS 1.3 server that
// sends something after its first answer: housekeeping the client must take in (a session ticket,
// a key update), or what makes the connection unusable (data nobody asked for, a close).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "loopback_peer.hpp"
#include "net/http1_connection.hpp"
#include "self_signed_server.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs a blocking OpenSSL server on a thread of its own against a client coroutine on the test's
// thread, one loopback connection per case. The client makes one exchange, waits on a promise
// until the server has done its extra step, and then asks quiet(). If the answer is yes, a second
// exchange shows whether the connection really still works. Results leave the coroutine through
// captured locals, which the test reads once io.run() has returned.
constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
// Content-Length matches the two bytes of "ok", so the client can tell where the body ends while
// the connection stays open.
constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

enum class After { nothing, sessionTicket, keyUpdate, unaskedAnswer, closeNotify, hangUp };

// The requests here have no body, so the blank line ends them, even when it arrives split over two
// reads. False covers a close, an error and a receive timeout alike.
bool readRequest(SSL* ssl) {
  std::string request;
  char chunk[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    request.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

// Answers the first request, then does `after` and reports it done; then answers what comes.
void serve(int listener, SSL_CTX* context, After after, std::promise<void>& afterDone) {
  int fd = ::accept(listener, nullptr, nullptr);
  // Bounds each read on the accepted socket, so a client that goes silent cannot keep this thread,
  // and the join on it, waiting forever.
  timeval patience{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  bool up = SSL_accept(ssl) == 1 && readRequest(ssl) &&
            SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size())) > 0;
  switch (after) {
    case After::nothing:
      break;
    case After::sessionTicket:
      // The first call only queues the ticket; SSL_do_handshake is what sends it.
      up = up && SSL_new_session_ticket(ssl) == 1 && SSL_do_handshake(ssl) == 1;
      break;
    case After::keyUpdate:
      // Queued and then sent like the ticket. NOT_REQUESTED means the client must switch its
      // receiving keys but need not update its own sending keys.
      up = up && SSL_key_update(ssl, SSL_KEY_UPDATE_NOT_REQUESTED) == 1 &&
           SSL_do_handshake(ssl) == 1;
      break;
    case After::unaskedAnswer:
      up = up && SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size())) > 0;
      break;
    case After::closeNotify:
      // Sends the TLS alert but leaves the TCP connection open, unlike the hang-up below, which
      // ends TCP with no alert.
      SSL_shutdown(ssl);
      break;
    case After::hangUp:
      ::shutdown(fd, SHUT_RDWR);
      break;
  }
  // Reached even when an earlier step failed, because the client blocks on this promise with no
  // timeout.
  afterDone.set_value();
  while (up && readRequest(ssl)) SSL_write(ssl, kAnswer.data(), static_cast<int>(kAnswer.size()));
  SSL_free(ssl);
  ::close(fd);
}

TEST(Http1Reuse, TlsHousekeepingAfterAnAnswerKeepsAConnectionAnythingElseSpoilsIt) {
  struct Case {
    const char* name;
    After after;
    bool quiet;
  } const cases[] = {
      {"nothing", After::nothing, true},
      {"a session ticket", After::sessionTicket, true},
      {"a key update", After::keyUpdate, true},
      {"an answer nobody asked for", After::unaskedAnswer, false},
      {"close_notify", After::closeNotify, false},
      {"a hang-up", After::hangUp, false},
  };
  std::signal(SIGPIPE, SIG_IGN);  // the server writes with OpenSSL's plain write(2)
  auto context = selfSignedServerContext();
  asio::ssl::context clientContext(asio::ssl::context::tls_client);
  // Key updates exist only from TLS 1.3 on, so SSL_key_update would fail on an older version.
  SSL_CTX_set_min_proto_version(clientContext.native_handle(), TLS1_3_VERSION);
  clientContext.set_verify_mode(asio::ssl::verify_none);  // what is checked here is reuse

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loopback::Listener listener;
    std::promise<void> afterDone;
    // std::thread copies its arguments and a promise cannot be copied, hence std::ref. The join
    // below comes before the promise goes out of scope.
    std::thread server(serve, listener.fd, context.get(), c.after, std::ref(afterDone));

    asio::io_context io;
    // Stays empty if the coroutine leaves before the check, which the assertion below tells apart
    // from a false answer.
    std::optional<bool> quiet;
    std::string second;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto asTuple = asio::as_tuple(asio::use_awaitable);
          core::TcpStream tcp(io.get_executor());
          Clock::time_point deadline = Clock::now() + 5s;
          tcp.expires_at(deadline);
          auto [connectError] = co_await tcp.async_connect(
              asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), listener.port), asTuple);
          if (connectError) co_return;
          auto tls = std::make_unique<TlsStream>(std::move(tcp), clientContext);
          auto [handshakeError] =
              co_await tls->async_handshake(asio::ssl::stream_base::client, asTuple);
          if (handshakeError) co_return;
          Http1Connection connection(std::move(tls));
          auto first = co_await connection.exchange(kRequest, deadline);
          if (!first || first->body != "ok" || !connection.reusable()) co_return;
          // Blocking the only thread that runs io is fine here, as nothing else is due on it. No
          // read is in progress either, so what the server sent is still unread when quiet()
          // looks.
          afterDone.get_future().wait();
          std::this_thread::sleep_for(100ms);  // for the bytes to cross loopback
          quiet = connection.quiet();
          if (!*quiet) co_return;
          auto next = co_await connection.exchange(kRequest, Clock::now() + 5s);
          // An error's text takes the place of the body, so a failed comparison shows why the
          // exchange failed.
          second = next ? next->body : next.error().text;
        },
        asio::detached);
    io.run();
    server.join();
    ASSERT_TRUE(quiet) << "the first exchange failed";
    EXPECT_EQ(*quiet, c.quiet);
    if (c.quiet) {
      EXPECT_EQ(second, "ok");
    }
  }
}

}  // namespace
}  // namespace net
