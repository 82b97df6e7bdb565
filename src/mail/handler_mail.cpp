/*
 * Turns one request into one SMTP delivery. The port picks both the message format and the
 * transport, and the delivery's status picks the outcome that is counted. The address, credentials
 * and message are locals of the coroutine, so the views and references passed to a delivery hold
 * until it has finished.
 */
#include "mail/handler_mail.hpp"

#include <string>

#include "core/log.hpp"
#include "core/test_time_scale.hpp"
#include "mail/mail_message.hpp"
#include "mail/mail_slice.hpp"
#include "mail/plain_delivery.hpp"
#include "mail/tls_delivery.hpp"

namespace mail {
namespace {

// Scaled once, on the first mail. The static outlives each delivery, which uses the limits by
// reference across its waits.
const SmtpLimits& limits() {
  static const SmtpLimits scaled = SmtpLimits{}.scaledBy(core::testTimeScale());
  return scaled;
}

}  // namespace

boost::asio::awaitable<server::Answer> handlerMail(server::Request received,
                                                   core::metrics::AlertMetrics& alert) {
  core::Expected<MailSlice> mail = server::decodeRequest<MailSlice>(received, alert);
  if (!mail) co_return server::Answer{};
  std::string address = mail->SmtpHost + ":" + mail->SmtpPort;
  PlainAuth auth{"", mail->SmtpUsername, mail->SmtpPassword, mail->SmtpHost};
  // Compared as text, so "025" or an empty port takes the TLS branch.
  if (mail->SmtpPort == "25") {
    std::string message = plainMessage(*mail);
    core::Status sent = co_await sendMailPlain(address, auth, mail->SmtpUsername,
                                               std::span(&mail->SmtpToUser, 1), message, limits());
    if (!sent) core::logLine({"failed to send email:", sent.error().text});
    alert.outcome(sent ? kMailSent : kMailFailed);
  } else {
    std::string message = tlsMessage(*mail, randomHeaderRotation());
    core::Status sent = co_await SendMailUsingTLS(address, auth, mail->SmtpUsername,
                                                  mail->SmtpToUser, message, limits());
    if (!sent) core::logLine({sent.error().text});
    alert.outcome(sent ? kMailSent : kMailFailed);
  }
  co_return server::Answer{};
}

}  // namespace mail
