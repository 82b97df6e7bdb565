#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/expected.hpp"
#include "core/metrics.hpp"
#include "net/http_client.hpp"

namespace chat {

// How a chat route's alert ends in postJson: the service answered (whatever it said), or the
// call failed.
inline constexpr core::metrics::Outcome kResult{"result", "the chat service answered", false, true};
inline constexpr core::metrics::Outcome kSendError{"send_error", {}, true};

// Posts bodyText to url as JSON and logs the outcome: "message send result:" with the answer
// body whatever its status, or "message send error:" with the client's error text; the alert
// counts it as kResult or kSendError. Returns the answer, or nothing when the call failed, for a
// caller that looks into it. Every chat message goes out here (sendJson for a resend).
boost::asio::awaitable<std::optional<net::HttpAnswer>> postJson(core::metrics::AlertMetrics& alert,
                                                                std::string url,
                                                                std::string bodyText);

// The log line of a chat call's outcome: "message send result:" with the answer body whatever its
// status, or "message send error:" with the client's error text.
void logSendOutcome(const core::Expected<net::HttpAnswer>& answer);

// The same in two steps, for a caller that may send once more: the call with its log line, and
// the alert's outcome for what the call returned.
boost::asio::awaitable<std::optional<net::HttpAnswer>> sendJson(std::string url,
                                                                std::string bodyText);
void countSent(core::metrics::AlertMetrics& alert, const std::optional<net::HttpAnswer>& answer);

}  // namespace chat
