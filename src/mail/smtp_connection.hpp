#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "core/tcp_stream.hpp"
#include "mail/host_port.hpp"
#include "mail/smtp_limits.hpp"
#include "mail/smtp_reply.hpp"
#include "net/tls_stream.hpp"

namespace mail {

// One TCP connection to an SMTP server, in the clear or upgraded to TLS, that reads bounded
// lines and writes bytes. Each step ends by its own deadline or by the conversation's, set when
// the connection is made, whichever comes first: the stream's expiry, as on every other
// connection, so the connection is used on one thread (its io_context's). After a failed step
// the connection is unusable: every later step fails with the same error, and nothing more is
// sent.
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

  bool isTls() const { return tls_ != nullptr; }
  const SmtpLimits& limits() const { return limits_; }

 private:
  core::TcpStream& tcp() { return tls_ ? tls_->next_layer() : *plain_; }
  // The stream's expiry for a step that must end by stepDeadline; returns it.
  Clock::time_point expireBy(Clock::time_point stepDeadline);
  // fail() for a step that timed out; the text names the conversation's limit when that ended it.
  core::Error failTimedOut(std::string text, Clock::time_point stepDeadline);
  template <class Step>
  auto onStream(Step step);
  core::Error fail(std::string text);

  // Before the handshake the plain stream; after it, the TLS stream that took it over.
  std::optional<core::TcpStream> plain_;
  std::unique_ptr<net::TlsStream> tls_;
  SmtpLimits limits_;
  Clock::time_point end_;  // of the whole conversation
  ReplyLineBuffer received_;
  std::optional<core::Error> broken_;
};

}  // namespace mail
