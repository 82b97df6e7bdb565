// An outbound stream's reads and writes end at its expiry whatever the peer does: stay silent,
// send without pause, or take everything written at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "core/tcp_stream.hpp"
#include "loopback_peer.hpp"

namespace core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Plays the peer on a blocking socket until `until`, then hangs up: it sends without pause, or
// takes whatever arrives (which for a stream that only reads is silence).
void playPeer(int listener, bool sends, Clock::time_point until) {
  int peer = ::accept(listener, nullptr, nullptr);
  if (peer < 0) return;
  timeval tick{0, 100'000};
  ::setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  std::vector<char> bytes(64 * 1024, 'x');
  while (Clock::now() < until) {
    ssize_t n = sends ? ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                      : ::recv(peer, bytes.data(), bytes.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;  // the stream gave up
  }
  ::close(peer);
}

TEST(StreamDeadline, EndsEveryReadAndWriteAtTheExpiryWhateverThePeerDoes) {
  struct Case {
    const char* name;
    bool peerSends;
    bool streamWrites;
  } const cases[] = {
      {"reading from a silent peer", false, false},
      {"reading from a peer that never stops sending", true, false},
      {"writing to a peer that takes everything", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loopback::Listener listener;

    Clock::time_point expiry = Clock::now() + 300ms;
    // Long enough after the expiry that a stream ignoring it would see the peer hang up first.
    std::thread peerThread(playPeer, listener.fd, c.peerSends, expiry + 3s);
    asio::io_context io;
    TcpStream stream(io.get_executor());
    std::optional<boost::system::error_code> failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // A small receive buffer: a stream that ignores its expiry soon sees the hang-up.
          stream.socket().open(asio::ip::tcp::v4());
          stream.socket().set_option(asio::socket_base::receive_buffer_size(4096));
          auto [connectError] = co_await stream.async_connect(
              asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), listener.port),
              asio::as_tuple(asio::use_awaitable));
          if (connectError) co_return;
          stream.expires_at(expiry);
          failure = co_await loopback::transferBytesUntilFailure(stream, c.streamWrites);
          stream.close();
        },
        asio::detached);
    io.run();
    peerThread.join();
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, boost::beast::error::timeout) << failure->message();
  }
}

}  // namespace
}  // namespace core
