#include "chat/post_json.hpp"

#include "chat/answer_code.hpp"
#include "core/log.hpp"

namespace chat {

void logSendOutcome(const core::Expected<net::HttpAnswer>& answer) {
  if (!answer) {
    core::logLine({"message send error:", answer.error().text});
  } else {
    core::logLine({"message send result:", answer->body});
  }
}

boost::asio::awaitable<std::optional<std::string>> postJson(core::metrics::AlertMetrics& alert,
                                                            std::string url, std::string bodyText) {
  core::Expected<net::HttpAnswer> answer =
      co_await net::httpPostJson(std::move(url), std::move(bodyText));
  logSendOutcome(answer);
  if (!answer) {
    alert.outcome(core::metrics::Outcome::sendError);
    co_return std::nullopt;
  }
  alert.chatResult(chatCodeOf(answer->body));
  co_return std::move(answer->body);
}

}  // namespace chat
