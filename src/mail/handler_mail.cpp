#include "mail/handler_mail.hpp"

#include "mail/mail_slice.hpp"

namespace mail {

// Delivery arrives with the SMTP client; until then the route decodes its request.
boost::asio::awaitable<void> handlerMail(std::string_view body) {
  relay::decodeRequest<MailSlice>(body);
  co_return;
}

}  // namespace mail
