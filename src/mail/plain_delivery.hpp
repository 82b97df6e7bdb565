#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "mail/plain_auth.hpp"
#include "mail/smtp_limits.hpp"

namespace mail {

// Delivers message to the server at address ("host:port") over a plain connection, upgraded
// with STARTTLS when the server offers it, authenticating when the server lists extensions.
// The arguments must stay alive until the delivery has finished.
boost::asio::awaitable<core::Status> sendMailPlain(std::string_view address, const PlainAuth& auth,
                                                   std::string_view from,
                                                   std::span<const std::string> to,
                                                   std::string_view message,
                                                   const SmtpLimits& limits = {});

}  // namespace mail
