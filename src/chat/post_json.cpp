/*
 * Sends a chat message as JSON in two steps: one makes the call and logs it, the other counts the
 * outcome on the alert. An empty optional carries a failed call from the first to the second, so
 * the error text reaches only the log.
 */
#include "chat/post_json.hpp"

#include "chat/answer_code.hpp"
#include "core/log.hpp"
#include "net/http_client.hpp"

namespace chat {

void logSendOutcome(const core::Expected<net::HttpAnswer>& answer) {
  if (!answer) {
    core::logLine({"message send error:", answer.error().text});
  } else {
    core::logLine({"message send result:", answer->body});
  }
}

boost::asio::awaitable<std::optional<net::HttpAnswer>> sendJson(std::string url,
                                                                std::string bodyText) {
  core::Expected<net::HttpAnswer> answer =
      co_await net::httpPostJson(std::move(url), std::move(bodyText));
  // Must come before the move below, which takes the body out of the answer.
  logSendOutcome(answer);
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

void countSent(core::metrics::AlertMetrics& alert, const std::optional<net::HttpAnswer>& answer) {
  if (answer) {
    // The HTTP status is not looked at: a 500 answer counts as kResult too, with the code
    // chatCodeOf finds in its body.
    alert.chatResult(kResult, chatCodeOf(answer->body));
  } else {
    alert.outcome(kSendError);
  }
}

boost::asio::awaitable<std::optional<net::HttpAnswer>> postJson(core::metrics::AlertMetrics& alert,
                                                                std::string url,
                                                                std::string bodyText) {
  std::optional<net::HttpAnswer> answer = co_await sendJson(std::move(url), std::move(bodyText));
  countSent(alert, answer);
  co_return answer;
}

}  // namespace chat
