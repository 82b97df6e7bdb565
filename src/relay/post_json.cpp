/*
 * Posts a JSON body and only logs what came back, so a caller awaiting postJson does not learn
 * whether the send succeeded.
 */
#include "relay/post_json.hpp"

#include "net/http_client.hpp"
#include "relay/log.hpp"

namespace relay {

boost::asio::awaitable<void> postJson(std::string url, std::string bodyText) {
  Expected<net::HttpAnswer> answer =
      co_await net::httpPostJson(std::move(url), std::move(bodyText));
  if (!answer) {
    logLine({"message send error:", answer.error().text});
    co_return;
  }
  logLine({"message send result:", answer->body});
}

}  // namespace relay
