/*
 * Delivers one mail over a connection that completes its TLS handshake before the greeting is
 * read. The steps build on each other, from hello through sender and recipients to the message and
 * quit, and the first failure ends the delivery with its error. Dial hands the connection over to
 * the client, which the delivery owns until it returns.
 */
#include "mail/tls_delivery.hpp"

#include <boost/asio/this_coro.hpp>

#include "core/log.hpp"
#include "mail/host_port.hpp"

namespace mail {

namespace asio = boost::asio;

asio::awaitable<core::Expected<std::unique_ptr<Client>>> Dial(std::string_view addr,
                                                              const SmtpLimits& limits) {
  core::Expected<HostPort> target = splitHostPort(addr);
  if (!target) co_return target.error();
  // For "mail.example:465" this is "mail.example"; for "[::1]:465" the brackets stay, giving
  // "[::1]".
  std::string_view certificateName = addr.substr(0, addr.rfind(':'));
  if (certificateName.empty()) {
    // Refused before connecting: there would be nothing to check the certificate against.
    co_return core::Error{"tls: no server name to verify the certificate for"};
  }
  auto connection = std::make_unique<Connection>(co_await asio::this_coro::executor, limits);
  if (core::Status connected = co_await connection->connect(*target); !connected) {
    co_return connected.error();
  }
  if (core::Status secured = co_await connection->startTls(certificateName); !secured) {
    co_return secured.error();
  }
  auto client = std::make_unique<Client>(std::move(connection), target->host);
  if (core::Status greeted = co_await client->readGreeting(); !greeted) co_return greeted.error();
  co_return std::move(client);
}

asio::awaitable<core::Status> SendMailUsingTLS(std::string_view addr, const PlainAuth& auth,
                                               std::string_view from, std::string_view to,
                                               std::string_view msg, const SmtpLimits& limits) {
  // Both address texts are checked before dialling, so a bad one costs no connection.
  if (core::Status valid = checkAddress(from); !valid) co_return valid;
  // A ";" passes the check, so the whole text passes exactly when each of its pieces does.
  if (core::Status valid = checkAddress(to); !valid) co_return valid;
  core::Expected<std::unique_ptr<Client>> dialed = co_await Dial(addr, limits);
  if (!dialed) co_return dialed.error();
  Client& client = **dialed;
  if (core::Status greeted = co_await client.hello(); !greeted) co_return greeted;
  if (client.offers("AUTH")) {
    if (core::Status authenticated = co_await client.authenticate(auth); !authenticated) {
      co_return authenticated;
    }
  }
  if (core::Status accepted = co_await client.mail(from); !accepted) co_return accepted;
  // Every piece counts, empty ones included.
  for (std::size_t start = 0;;) {
    std::size_t end = to.find(';', start);
    // In "a;b" the first piece starts at 0 with length 1, the second at 2. There end is npos, and
    // npos - start is still at least what is left, so substr takes the rest. In "a;" the last
    // start equals the size, which substr allows, and the piece is empty.
    std::string_view recipient = to.substr(start, end - start);
    if (core::Status accepted = co_await client.rcpt(recipient); !accepted) {
      core::logLine({accepted.error().text});
      co_return accepted;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (core::Status sent = co_await client.data(msg); !sent) co_return sent;
  // The delivery succeeds only if quit does too.
  co_return co_await client.quit();
}

}  // namespace mail
