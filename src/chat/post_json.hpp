#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/metrics.hpp"

namespace chat {

// Posts bodyText to url as JSON and logs the outcome: "message send result:" with the answer
// body whatever its status, or "message send error:" with the client's error text.
boost::asio::awaitable<void> postJson(core::metrics::AlertMetrics& alert, std::string url,
                                      std::string bodyText);

}  // namespace chat
