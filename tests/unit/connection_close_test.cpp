// A connection's last moments: its deadline and its read complete in the same turn of a busy
// thread, and the connection is gone before the deadline's handler runs. Built without frame
// recycling, AddressSanitizer sees a handler that still reaches into the freed connection.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "server/listener.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(ConnectionClose, DeadlineDueWhileTheThreadIsBusyDoesNotOutliveTheConnection) {
  asio::io_context io(1);
  Router router;  // no routes: every request gets 404
  ConnectionLimits limits;
  limits.closeLinger = 200ms;
  core::Expected<tcp::acceptor> acceptor = listenOn(io, "127.0.0.1", "0");
  ASSERT_TRUE(acceptor) << acceptor.error().text;
  unsigned short port = acceptor->local_endpoint().port();
  std::shared_ptr<Listener> listener =
      Listener::start(std::move(*acceptor), router, nullptr, {&io}, limits);
  std::thread worker([&io] {
    auto work = asio::make_work_guard(io);
    io.run();
  });

  asio::io_context clientIo;
  tcp::socket client(clientIo);
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(client, asio::buffer(std::string("GET /x HTTP/1.1\r\nConnection: close\r\n\r\n")));
  std::string answer;
  boost::system::error_code error;
  asio::read(client, asio::dynamic_buffer(answer), error);  // to the relay's half-close
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_EQ(answer.substr(0, 22), "HTTP/1.1 404 Not Found");

  // The relay now reads what the caller still sends, until its linger deadline. Hold its thread
  // past that deadline and end the connection meanwhile: both completions wait for the thread.
  asio::post(io, [] { std::this_thread::sleep_for(400ms); });
  std::this_thread::sleep_for(100ms);
  client.close();
  std::this_thread::sleep_for(500ms);

  listener->stop();
  EXPECT_EQ(listener->waitUntilClosed(std::chrono::steady_clock::now() + 5s), 0u);
  io.stop();
  worker.join();
}

}  // namespace
}  // namespace server
