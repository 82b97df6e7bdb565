/*
 * Runs one SMTP delivery from connect to QUIT as a straight sequence, in which the first step to
 * fail ends the delivery with its status. The client owns the connection, so each early return
 * after its construction also lets the connection go. What the server offers decides whether the
 * TLS and login steps run.
 */
#include "mail/plain_delivery.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>

#include "mail/host_port.hpp"
#include "mail/smtp_client.hpp"

namespace mail {

namespace asio = boost::asio;

asio::awaitable<core::Status> sendMailPlain(std::string_view address, const PlainAuth& auth,
                                            std::string_view from, std::span<const std::string> to,
                                            std::string_view message, const SmtpLimits& limits) {
  // The client puts the addresses into its command lines unescaped, so they have to pass before
  // anything is sent.
  if (core::Status valid = checkAddress(from); !valid) co_return valid;
  for (const std::string& recipient : to) {
    if (core::Status valid = checkAddress(recipient); !valid) co_return valid;
  }
  core::Expected<HostPort> target = splitHostPort(address);
  if (!target) co_return target.error();

  auto connection = std::make_unique<Connection>(co_await asio::this_coro::executor, limits);
  if (core::Status connected = co_await connection->connect(*target); !connected) {
    co_return connected;
  }
  // The split has taken the brackets off an IPv6 host, and the credential check compares against
  // this bare form.
  Client client(std::move(connection), target->host);
  if (core::Status greeted = co_await client.readGreeting(); !greeted) co_return greeted;
  if (core::Status greeted = co_await client.hello(); !greeted) co_return greeted;
  // This has to come before the login: the credential check refuses an unencrypted connection to
  // any but the local machine. It also renews the extension list, so the AUTH test below goes by
  // what the server lists inside TLS.
  if (client.offers("STARTTLS")) {
    if (core::Status secured = co_await client.startTls(); !secured) co_return secured;
  }
  if (client.hasExtensionList()) {
    if (!client.offers("AUTH")) co_return core::Error{"smtp: server doesn't support AUTH"};
    if (core::Status authenticated = co_await client.authenticate(auth); !authenticated) {
      co_return authenticated;
    }
  }
  if (core::Status accepted = co_await client.mail(from); !accepted) co_return accepted;
  for (const std::string& recipient : to) {
    if (core::Status accepted = co_await client.rcpt(recipient); !accepted) co_return accepted;
  }
  if (core::Status sent = co_await client.data(message); !sent) co_return sent;
  co_return co_await client.quit();
}

}  // namespace mail
