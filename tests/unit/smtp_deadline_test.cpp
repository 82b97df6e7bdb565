// A server that stops answering must not hold a delivery for ever: each step has a deadline.
// The deadlines are shortened here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <vector>

#include "mail/plain_delivery.hpp"
#include "mail/tls_delivery.hpp"

namespace mail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

const SmtpLimits kShortLimits{300ms, 300ms, 300ms, 300ms};
const PlainAuth kAuth{"", "user", "pass", "127.0.0.1"};
const std::vector<std::string> kRecipients{"to@example.com"};

// Accepts connections on 127.0.0.1, writes `canned` to each at once, then holds it open
// without ever reading.
class MuteServer {
 public:
  MuteServer(asio::io_context& io, std::string canned)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        canned_(std::move(canned)) {
    acceptNext();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  void acceptNext() {
    acceptor_.async_accept([this](boost::system::error_code error, tcp::socket socket) {
      if (error) return;
      held_.push_back(std::make_unique<tcp::socket>(std::move(socket)));
      asio::async_write(*held_.back(), asio::buffer(canned_),
                        [](boost::system::error_code, std::size_t) {});
      acceptNext();
    });
  }

  tcp::acceptor acceptor_;
  std::string canned_;
  std::vector<std::unique_ptr<tcp::socket>> held_;
};

// Accepts one connection on 127.0.0.1 and answers each command, and the message, with the next
// scripted reply, every one after `delay`: slow at each step, but never past a step's limit.
class SlowServer {
 public:
  SlowServer(asio::io_context& io, std::vector<std::string> replies,
             std::chrono::milliseconds delay)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        replies_(std::move(replies)),
        delay_(delay) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

 private:
  asio::awaitable<void> serve() {
    tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
    std::string received;
    asio::steady_timer timer(socket.get_executor());
    for (std::size_t i = 0; i < replies_.size(); ++i) {
      if (i > 0) {
        // A message ends with a line holding one dot; a command with its line.
        std::string_view end = replies_[i - 1].starts_with("354") ? "\r\n.\r\n" : "\n";
        received.erase(0, co_await asio::async_read_until(socket, asio::dynamic_buffer(received),
                                                          end, asio::use_awaitable));
      }
      timer.expires_after(delay_);
      co_await timer.async_wait(asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer(replies_[i]), asio::use_awaitable);
    }
  }

  tcp::acceptor acceptor_;
  std::vector<std::string> replies_;
  std::chrono::milliseconds delay_;
};

core::Status run(asio::io_context& io, asio::awaitable<core::Status> delivery) {
  std::optional<core::Status> outcome;
  asio::co_spawn(io, std::move(delivery), [&](std::exception_ptr thrown, core::Status status) {
    outcome = thrown ? core::Status(core::Error{"exception thrown"}) : status;
    io.stop();
  });
  io.run();
  return outcome.value_or(core::Error{"delivery did not finish"});
}

std::string errorOf(const core::Status& status) {
  return status ? "" : status.error().text;
}

TEST(SmtpDeadline, SilentGreetingAndReplyNeverFinished) {
  for (const char* greeting : {"", "220-hello\r\n220-still here"}) {
    SCOPED_TRACE(greeting);
    asio::io_context io;
    MuteServer server(io, greeting);
    std::string address = server.address();
    core::Status sent =
        run(io, sendMailPlain(address, kAuth, "from@example.com", kRecipients, "hi", kShortLimits));
    EXPECT_EQ(errorOf(sent), "smtp: timed out waiting for a reply");
  }
}

TEST(SmtpDeadline, SilentTlsHandshake) {
  asio::io_context io;
  MuteServer server(io, "");
  std::string address = server.address();
  core::Status sent = run(io, SendMailUsingTLS(address, kAuth, "from@example.com", "to@example.com",
                                               "hi", kShortLimits));
  EXPECT_EQ(errorOf(sent), "tls: handshake: timed out");
}

// The replies come at once (EHLO refused, HELO accepted, so no AUTH), but the server never
// reads: the message fills the socket buffers and the write must give up.
TEST(SmtpDeadline, ServerThatStopsReading) {
  asio::io_context io;
  MuteServer server(io, "220 hi\r\n502 no\r\n250 hi\r\n250 ok\r\n250 ok\r\n354 go\r\n");
  std::string address = server.address();
  std::string message(16 * 1024 * 1024, 'x');
  core::Status sent = run(
      io, sendMailPlain(address, kAuth, "from@example.com", kRecipients, message, kShortLimits));
  EXPECT_EQ(errorOf(sent), "smtp: timed out sending to the server");
}

// A listener whose accept queue is full drops new connection attempts, so connecting hangs.
TEST(SmtpDeadline, ConnectionNeverAccepted) {
  asio::io_context io;
  tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  std::vector<tcp::socket> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.emplace_back(io, tcp::v4());
    // Started without waiting: once the queue is full these attempts hang too.
    ::fcntl(fillers.back().native_handle(), F_SETFL, O_NONBLOCK);
    ::connect(fillers.back().native_handle(), full.local_endpoint().data(),
              full.local_endpoint().size());
  }
  std::string address = "127.0.0.1:" + std::to_string(full.local_endpoint().port());
  core::Status sent =
      run(io, sendMailPlain(address, kAuth, "from@example.com", kRecipients, "hi", kShortLimits));
  EXPECT_EQ(errorOf(sent), "smtp: connect to " + address + ": timed out");
}

// However many steps a mail takes, it ends by its whole limit: here 900 ms, while the replies
// (no AUTH offered: EHLO refused, then HELO) come 200 ms apart and would take 1.6 s in all.
TEST(SmtpDeadline, SlowServerMeetsTheWholeMailsLimit) {
  asio::io_context io;
  SlowServer server(io,
                    {"220 hi\r\n", "502 no\r\n", "250 hi\r\n", "250 ok\r\n", "250 ok\r\n",
                     "354 go\r\n", "250 ok\r\n", "221 bye\r\n"},
                    200ms);
  const SmtpLimits limits{600ms, 600ms, 600ms, 600ms, 900ms};
  std::string address = server.address();
  core::Status sent =
      run(io, sendMailPlain(address, kAuth, "from@example.com", kRecipients, "hi", limits));
  EXPECT_EQ(errorOf(sent), "smtp: timed out waiting for a reply (the whole mail's 900 ms limit)");
}

}  // namespace
}  // namespace mail
