#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "mail/plain_auth.hpp"
#include "mail/smtp_connection.hpp"
#include "mail/smtp_reply.hpp"

namespace mail {

// The client side of one SMTP conversation: one command at a time, each reply read before the
// next command. A failed command leaves the connection unused except where noted; the
// connection is closed when the client goes.
class Client {
 public:
  // serverName is the host the conversation is with: it decides where credentials may go.
  Client(std::unique_ptr<Connection> connection, std::string serverName);

  // The server's first reply, which must be 220.
  boost::asio::awaitable<core::Status> readGreeting();
  // EHLO, or HELO when EHLO fails in any way; done once, later calls give the first outcome.
  boost::asio::awaitable<core::Status> hello();
  // Whether the last EHLO reply listed keyword, written exactly so (upper case).
  bool offers(std::string_view keyword) const;
  bool hasExtensionList() const { return extensions_.has_value(); }
  // STARTTLS, the handshake, and EHLO again (no HELO this time).
  boost::asio::awaitable<core::Status> startTls();
  // AUTH PLAIN. When the credentials may not go out, or the server refuses them, the
  // conversation is ended with QUIT before the error is returned.
  boost::asio::awaitable<core::Status> authenticate(const PlainAuth& auth);
  // MAIL and RCPT take addresses that have passed checkAddress.
  boost::asio::awaitable<core::Status> mail(std::string_view from);
  boost::asio::awaitable<core::Status> rcpt(std::string_view to);
  boost::asio::awaitable<core::Status> data(std::string_view message);
  // QUIT, then close: the first failure of the two, or nothing.
  boost::asio::awaitable<core::Status> quit();

 private:
  boost::asio::awaitable<core::Expected<Reply>> command(std::string_view line);
  boost::asio::awaitable<core::Status> command(std::string_view line, int low, int high);
  boost::asio::awaitable<core::Expected<Reply>> readReply();
  boost::asio::awaitable<core::Status> ehlo();

  std::unique_ptr<Connection> connection_;
  std::string serverName_;
  std::optional<core::Status> hello_;
  // The extension keywords of the last EHLO reply, as sent; none after a HELO fallback.
  std::optional<std::set<std::string, std::less<>>> extensions_;
};

// A sender or recipient that would break out of the command line or of the "<...>" it goes
// into: one holding CR or LF, "<", ">" or another control byte. Deliveries check every address
// before they connect.
core::Status checkAddress(std::string_view address);

}  // namespace mail
