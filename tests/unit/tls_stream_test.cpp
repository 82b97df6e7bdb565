// The TLS stream over a real socket against an OpenSSL server played here: every handshake, read
// and write ends at the expiry whatever the server does, and the ways a connection ends are
// told apart as the rest of the client expects.
#include "net/tls_stream.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.hpp"
#include "self_signed_server.hpp"

namespace net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts one connection, completes the handshake unless told not to, and hands the connection
// to `play`; then hangs up.
void serveOne(int listener, SSL_CTX* context, bool handshake,
              const std::function<void(SSL*)>& play) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  timeval tick{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  if (!handshake || SSL_accept(ssl) == 1) play(ssl);
  SSL_free(ssl);
  ::close(fd);
}

// Connects a TLS stream to the port, with the expiry set before the handshake; runs `use` on it
// and gives what it returned.
std::optional<boost::system::error_code> withStream(
    unsigned short port, Clock::time_point expiry,
    std::function<asio::awaitable<boost::system::error_code>(TlsStream&)> use) {
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_none);  // what is checked here is the stream
  std::optional<boost::system::error_code> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        TlsStream stream(io.get_executor(), context);
        stream.next_layer().expires_at(expiry);
        auto [connectError] = co_await stream.next_layer().async_connect(
            asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
            asio::as_tuple(asio::use_awaitable));
        if (connectError) co_return;
        outcome = co_await use(stream);
      },
      asio::detached);
  io.run();
  return outcome;
}

asio::awaitable<boost::system::error_code> handshake(TlsStream& stream) {
  auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                 asio::as_tuple(asio::use_awaitable));
  co_return error;
}

enum class Transfer { reads, writes, waitsForData };

// Handshakes, then reads or writes a byte at a time, or waits for data, until something fails;
// gives what failed.
asio::awaitable<boost::system::error_code> transferUntilFailure(TlsStream& stream,
                                                                Transfer transfer) {
  if (auto error = co_await handshake(stream)) co_return error;
  if (transfer != Transfer::waitsForData) {
    co_return co_await loopback::transferBytesUntilFailure(stream, transfer == Transfer::writes);
  }
  auto [error] = co_await stream.async_wait_for_data(asio::as_tuple(asio::use_awaitable));
  co_return error ? error : asio::error::invalid_argument;  // data came: not what is tested
}

TEST(TlsStream, EndsEveryHandshakeReadAndWriteAtTheExpiryWhateverTheServerDoes) {
  std::signal(SIGPIPE, SIG_IGN);  // the server writes with OpenSSL's plain write(2)
  auto context = selfSignedServerContext();
  SSL_CTX_set_num_tickets(context.get(), 0);
  Clock::time_point until;  // when the server gives up, long after the expiry
  auto sendsData = [&](SSL* ssl) {
    std::vector<char> bytes(16 * 1024, 'x');
    while (Clock::now() < until &&
           SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0) {
    }
  };
  auto sendsTickets = [&](SSL* ssl) {
    while (Clock::now() < until && SSL_new_session_ticket(ssl) == 1 && SSL_do_handshake(ssl) == 1) {
    }
  };
  auto takesEverything = [&](SSL* ssl) {
    char bytes[16 * 1024];
    while (Clock::now() < until) {
      int n = SSL_read(ssl, bytes, sizeof bytes);
      if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) break;
    }
  };
  auto staysSilent = [&](SSL*) { std::this_thread::sleep_until(until); };
  struct Case {
    const char* name;
    bool serverHandshakes;
    std::function<void(SSL*)> play;
    Transfer transfer;
  } const cases[] = {
      {"a handshake with a server that never answers it", false, staysSilent, Transfer::reads},
      {"reading from a silent server", true, staysSilent, Transfer::reads},
      {"reading from a server that never stops sending", true, sendsData, Transfer::reads},
      {"reading from a server that sends session tickets without end", true, sendsTickets,
       Transfer::reads},
      {"waiting for data from a silent server", true, staysSilent, Transfer::waitsForData},
      {"waiting for data from a server that sends session tickets without end", true, sendsTickets,
       Transfer::waitsForData},
      {"writing to a server that takes everything", true, takesEverything, Transfer::writes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loopback::Listener listener;
    Clock::time_point expiry = Clock::now() + 300ms;
    until = expiry + 3s;
    std::thread server(serveOne, listener.fd, context.get(), c.serverHandshakes, c.play);
    auto failure = withStream(listener.port, expiry, [&](TlsStream& stream) {
      return transferUntilFailure(stream, c.transfer);
    });
    Clock::time_point ended = Clock::now();
    server.join();
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, boost::beast::error::timeout) << failure->message();
    EXPECT_LT(ended, expiry + 1s);
  }
}

TEST(TlsStream, TellsACloseNotifyFromAHangUpAndFromAReset) {
  std::signal(SIGPIPE, SIG_IGN);
  auto context = selfSignedServerContext();
  SSL_CTX_set_num_tickets(context.get(), 0);
  // The answer comes first, except before a reset (which may drop what was not yet read).
  struct Case {
    const char* name;
    std::function<void(SSL*)> end;
    std::string answer;
    boost::system::error_code expected;
  } const cases[] = {
      {"close_notify, then the hang-up", [](SSL* ssl) { SSL_shutdown(ssl); }, "ok",
       asio::error::eof},
      {"a hang-up without close_notify", [](SSL* ssl) { ::shutdown(SSL_get_fd(ssl), SHUT_RDWR); },
       "ok", asio::ssl::error::stream_truncated},
      {"a reset",
       [](SSL* ssl) {
         linger abort{1, 0};
         ::setsockopt(SSL_get_fd(ssl), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
       },
       "", asio::error::connection_reset},
  };
  // Waiting for data first takes none of it, and fails as the read would.
  for (bool waitsFirst : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (waitsFirst ? ", waiting for data before each read" : ""));
      loopback::Listener listener;
      std::thread server(serveOne, listener.fd, context.get(), true, [&](SSL* ssl) {
        if (!c.answer.empty()) SSL_write(ssl, c.answer.data(), static_cast<int>(c.answer.size()));
        c.end(ssl);
      });
      std::string received;
      auto failure = withStream(
          listener.port, Clock::now() + 5s,
          [&](TlsStream& stream) -> asio::awaitable<boost::system::error_code> {
            if (auto error = co_await handshake(stream)) co_return error;
            char bytes[64];
            while (true) {
              if (waitsFirst) {
                auto [error] =
                    co_await stream.async_wait_for_data(asio::as_tuple(asio::use_awaitable));
                if (error) co_return error;
              }
              auto [error, n] = co_await stream.async_read_some(
                  asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
              received.append(bytes, n);
              if (error) co_return error;
            }
          });
      server.join();
      ASSERT_TRUE(failure);
      EXPECT_EQ(received, c.answer);
      EXPECT_EQ(*failure, c.expected) << failure->message();
    }
  }
}

// The server's session tickets come before its answer: the wait takes them and ends with the
// answer, all of which the read then gets.
TEST(TlsStream, WaitingForDataTakesSessionTicketsAndLeavesTheAnswer) {
  auto context = selfSignedServerContext();
  SSL_CTX_set_num_tickets(context.get(), 2);
  loopback::Listener listener;
  const std::string answer(20'000, 'a');  // more than one record
  std::thread server(serveOne, listener.fd, context.get(), true, [&](SSL* ssl) {
    std::this_thread::sleep_for(100ms);  // the tickets alone first
    SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    SSL_shutdown(ssl);
  });
  std::string received;
  auto failure = withStream(
      listener.port, Clock::now() + 5s,
      [&](TlsStream& stream) -> asio::awaitable<boost::system::error_code> {
        if (auto error = co_await handshake(stream)) co_return error;
        auto [waitError] = co_await stream.async_wait_for_data(asio::as_tuple(asio::use_awaitable));
        if (waitError) co_return waitError;
        EXPECT_GT(SSL_pending(stream.native_handle()), 0);
        char bytes[4096];
        while (true) {
          auto [error, n] = co_await stream.async_read_some(asio::buffer(bytes),
                                                            asio::as_tuple(asio::use_awaitable));
          received.append(bytes, n);
          if (error) co_return error;
        }
      });
  server.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, asio::error::eof) << failure->message();
  EXPECT_EQ(received, answer);
}

}  // namespace
}  // namespace net
