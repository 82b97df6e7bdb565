// What a stream does at once, without the event loop: it never waits, says when nothing could be
// done, and leaves everything to the stream's own operations once the expiry has passed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/tcp_stream.hpp"
#include "core/write_at_once.hpp"
#include "loopback_peer.hpp"

namespace core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A stream connected to a peer socket that the test drives by hand.
struct Connected {
  asio::io_context io;
  loopback::Listener listener;
  TcpStream stream{asio::ip::tcp::socket(io)};
  int peer = -1;

  Connected() {
    stream.socket().connect({asio::ip::make_address("127.0.0.1"), listener.port});
    peer = ::accept(listener.fd, nullptr, nullptr);
  }
  ~Connected() {
    if (peer >= 0) ::close(peer);
  }
  // Closes the peer with a reset rather than an orderly close.
  void resetPeer() {
    linger abort{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(peer);
    peer = -1;
    std::this_thread::sleep_for(50ms);
  }
};

TEST(StreamAtOnce, WritesWhatTheSocketTakesAndLeavesTheRestForAWait) {
  const std::string small(100, 's');
  const std::string huge(64 * 1024 * 1024, 'h');  // more than any socket buffer takes
  struct Case {
    const char* name;
    const std::string& bytes;
    bool expired;
    bool peerReset;
    bool done;      // nothing left for a wait
    bool failed;    // with an error
    bool wroteAll;  // or some, or (past the expiry) none
  } const cases[] = {
      {"room for all of it", small, false, false, true, false, true},
      {"more than the socket takes", huge, false, false, false, false, false},
      {"past the expiry", small, true, false, false, false, false},
      {"to a peer that reset the connection", small, false, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connected connected;
    if (c.expired) connected.stream.expires_after(-1s);
    if (c.peerReset) connected.resetPeer();
    asio::const_buffer rest = asio::buffer(c.bytes);
    boost::system::error_code error;
    bool done = writeAtOnce(connected.stream, rest, error);
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(!!error, c.failed) << error.message();
    if (c.wroteAll) {
      EXPECT_EQ(rest.size(), 0u);
    } else if (c.expired) {
      EXPECT_EQ(rest.size(), c.bytes.size());
    } else if (!c.failed) {
      EXPECT_GT(rest.size(), 0u);
      EXPECT_LT(rest.size(), c.bytes.size());
    }
  }
}

TEST(StreamAtOnce, ReadsWhatHasArrivedWithoutWaiting) {
  Connected connected;
  std::vector<char> into(64);
  boost::system::error_code error;

  EXPECT_EQ(connected.stream.read_some(asio::buffer(into), error), 0u);
  EXPECT_EQ(error, asio::error::would_block);

  ASSERT_EQ(::send(connected.peer, "answer", 6, 0), 6);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(connected.stream.read_some(asio::buffer(into), error), 6u);
  EXPECT_FALSE(error);
  EXPECT_EQ(std::string(into.data(), 6), "answer");

  ::shutdown(connected.peer, SHUT_WR);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(connected.stream.read_some(asio::buffer(into), error), 0u);
  EXPECT_EQ(error, asio::error::eof);
}

}  // namespace
}  // namespace core
