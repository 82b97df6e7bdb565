#pragma once

#include <array>
#include <string>

#include "core/record_decoder.hpp"

namespace mail {

// "/mail": the SMTP server, the account (also the sender) and the alert.
struct MailSlice {
  std::string SmtpHost;
  std::string SmtpPort;
  std::string SmtpUsername;
  std::string SmtpPassword;
  std::string SmtpToUser;
  std::string Content;

  static constexpr std::array<core::Field<MailSlice>, 6> fields{{
      {"smtpHost", &MailSlice::SmtpHost},
      {"smtpPort", &MailSlice::SmtpPort},
      {"smtpUsername", &MailSlice::SmtpUsername},
      {"smtpPassword", &MailSlice::SmtpPassword},
      {"smtpToUser", &MailSlice::SmtpToUser},
      {"content", &MailSlice::Content},
  }};
};

}  // namespace mail
