#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "mail/host_port.hpp"
#include "mail/smtp_limits.hpp"
#include "mail/smtp_reply.hpp"

namespace mail {

// One TCP connection to an SMTP server, in the clear or upgraded to TLS, that reads bounded
// lines and writes bytes, each step under its deadline. After a failed step the connection is
// unusable: every later step fails with the same error, and nothing more is sent.
class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(const boost::asio::any_io_executor& executor, const SmtpLimits& limits);

  boost::asio::awaitable<core::Status> connect(const HostPort& target);
  // The TLS client handshake, the certificate checked against serverName.
  boost::asio::awaitable<core::Status> startTls(std::string_view serverName);
  // The next line, without its LF or CR LF.
  boost::asio::awaitable<core::Expected<std::string>> readLine(Clock::time_point deadline);
  boost::asio::awaitable<core::Status> write(std::string_view bytes);
  core::Status close();
  // Makes every later step fail with reason, as when the conversation is out of step.
  void abandon(const core::Error& reason) { broken_ = reason; }

  bool isTls() const { return tls_; }
  const SmtpLimits& limits() const { return limits_; }

 private:
  template <class Result>
  boost::asio::awaitable<std::optional<Result>> timed(boost::asio::awaitable<Result> step,
                                                      Clock::time_point deadline);
  template <class Result>
  boost::asio::awaitable<std::optional<Result>> raceDeadline(boost::asio::awaitable<Result> step,
                                                             Clock::time_point deadline);
  boost::asio::awaitable<void> expire();
  template <class Step>
  auto onStream(Step step);
  core::Error fail(std::string text);

  // The socket and the deadline timer complete on this strand, one at a time, even when the
  // io_context runs on several threads.
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  boost::asio::steady_timer timer_;
  SmtpLimits limits_;
  ReplyLineBuffer received_;
  bool tls_ = false;
  std::optional<core::Error> broken_;
};

}  // namespace mail
