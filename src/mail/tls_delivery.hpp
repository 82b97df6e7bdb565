#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "core/expected.hpp"
#include "mail/plain_auth.hpp"
#include "mail/smtp_client.hpp"
#include "mail/smtp_limits.hpp"

namespace mail {

// A client on a new implicit-TLS connection to addr ("host:port"), its greeting read. The
// certificate must name the text of addr before its last ":".
boost::asio::awaitable<core::Expected<std::unique_ptr<Client>>> Dial(std::string_view addr,
                                                                     const SmtpLimits& limits = {});

// Delivers msg over implicit TLS to each ";"-separated piece of to, authenticating when the
// server offers AUTH. A refused recipient is logged here as well as returned. The arguments
// must stay alive until the delivery has finished.
boost::asio::awaitable<core::Status> SendMailUsingTLS(std::string_view addr, const PlainAuth& auth,
                                                      std::string_view from, std::string_view to,
                                                      std::string_view msg,
                                                      const SmtpLimits& limits = {});

}  // namespace mail
