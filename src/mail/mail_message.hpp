#pragma once

#include <string>

#include "mail/mail_slice.hpp"

namespace mail {

inline constexpr std::string_view kAlertSubject = "TARNOVA监控系统告警";

// The message of the port-25 path: From, To and Subject, the content and a line end.
std::string plainMessage(const MailSlice& mail);

// The message of the implicit-TLS path: the From, To, Subject and Content-Type lines rotated to
// start at index firstHeader (0 to 3), a blank line and the content.
std::string tlsMessage(const MailSlice& mail, int firstHeader);

// Where the header rotation starts for one mail: 0 in five mails of eight, each other index in
// one of eight.
int randomHeaderRotation();

}  // namespace mail
