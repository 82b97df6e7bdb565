#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "chat/token_cache.hpp"

namespace chat {

boost::asio::awaitable<void> handler(std::string_view body);          // "/wx"
boost::asio::awaitable<void> handlerWxjqr(std::string_view body);     // "/wxjqr"
boost::asio::awaitable<void> handlerDingding(std::string_view body);  // "/dingding"
boost::asio::awaitable<void> handlerFeishu(std::string_view body);    // "/feishu"

// "/wx" when WeChat Work tokens are kept across alerts (wechatTokenCache=on).
boost::asio::awaitable<void> handlerWithTokenCache(std::string_view body);

// The WeChat Work tokens kept across alerts, for "/wx" with pacing on.
TokenCache& keptWechatTokens();

}  // namespace chat
