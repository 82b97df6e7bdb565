#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/expected.hpp"
#include "core/metrics.hpp"
#include "net/http_client.hpp"

namespace chat {

// The log line of a chat call's outcome: "message send result:" with the answer body whatever its
// status, or "message send error:" with the client's error text.
void logSendOutcome(const core::Expected<net::HttpAnswer>& answer);

// Posts bodyText to url as JSON, logs the outcome, and the alert counts it. Returns the answer
// body, or nothing when the call failed, for a caller that looks into it.
boost::asio::awaitable<std::optional<std::string>> postJson(core::metrics::AlertMetrics& alert,
                                                            std::string url, std::string bodyText);

}  // namespace chat
