#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>

#include "core/metrics.hpp"
#include "server/decode_request.hpp"
#include "server/route.hpp"

namespace mail {

// How a mail ends: it went out, or its delivery failed (with its failure line).
inline constexpr core::metrics::Outcome kMailSent{"mail_sent", {}, false};
inline constexpr core::metrics::Outcome kMailFailed{"mail_failed", {}, true};

// What an alert can end in on "/mail".
inline constexpr std::array<const core::metrics::Outcome*, 3> kMailOutcomes = {
    &kMailSent, &kMailFailed, &server::kParamsError};

// "/mail": one mail over SMTP, plain on port 25 and implicit TLS on any other. Answers the
// empty 200 whatever became of the mail.
boost::asio::awaitable<server::Answer> handlerMail(server::Request received,
                                                   core::metrics::AlertMetrics& alert);

}  // namespace mail
