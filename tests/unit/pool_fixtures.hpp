// What the connection pool's tests share: a clock they set, HTTP/2 sessions they drive by hand,
// and HTTP/1.1 connections over loopback whose server end they hold.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "loopback_peer.hpp"
#include "net/h2_session.hpp"
#include "net/http1_connection.hpp"
#include "net/time_source.hpp"

namespace net::pool_test {

// Time as the test sets it, starting now.
struct TestClock {
  Clock::time_point now = Clock::now();
  TimeSource source() {
    return [this] { return now; };
  }
};

// An HTTP/2 session whose state the test sets, and whose callbacks it runs.
class HandDrivenSession : public H2Session {
 public:
  explicit HandDrivenSession(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)) {}

  bool accepts = true;
  bool serverSettings = false;
  bool done = false;
  std::optional<Clock::time_point> idle;
  bool closed = false;
  std::function<void()> onClosed;
  std::function<void()> onRoom;

  bool acceptsStreams() const override { return accepts && !closed; }
  bool hasServerSettings() const override { return serverSettings; }
  bool finished() const override { return done; }
  std::optional<Clock::time_point> idleSince() const override { return idle; }
  void close() override { closed = true; }
  void whenClosed(std::function<void()> then) override { onClosed = std::move(then); }
  void whenRoomForStreams(std::function<void()> then) override { onRoom = std::move(then); }
  boost::asio::any_io_executor executor() override { return executor_; }
  boost::asio::awaitable<core::Expected<HopAnswer>> exchange(const HopRequest&,
                                                             Clock::time_point) override {
    co_return core::Error{"no exchange on a hand-driven session"};
  }

 private:
  boost::asio::any_io_executor executor_;
};

// The server's end of a loopback connection.
class ServerEnd {
 public:
  explicit ServerEnd(int fd) : fd_(fd) {}
  ServerEnd(ServerEnd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ServerEnd& operator=(ServerEnd&&) = delete;
  ~ServerEnd() {
    if (fd_ >= 0) ::close(fd_);
  }

  void send(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void hangUp() { ::shutdown(fd_, SHUT_WR); }
  // Whether the client has closed its end, or reset it (loopback brings either at once).
  bool clientClosed() {
    pollfd readable{fd_, POLLIN, 0};
    char byte;
    return ::poll(&readable, 1, 50) == 1 && ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
};

struct LoopbackConnection {
  std::unique_ptr<Http1Connection> connection;
  ServerEnd server;
};

inline LoopbackConnection loopbackConnection(boost::asio::io_context& io) {
  loopback::Listener listener;
  core::TcpStream stream(io.get_executor());
  stream.socket().connect(
      boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), listener.port));
  ServerEnd server(::accept(listener.fd, nullptr, nullptr));
  return {std::make_unique<Http1Connection>(std::move(stream)), std::move(server)};
}

}  // namespace net::pool_test
