#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "chat/pacer.hpp"
#include "chat/token_cache.hpp"

// The four chat routes with pacing on: each alert goes through the pacer, its outcome is counted
// as the route counts an unpaced alert's, and the caller gets the same empty 200, once the
// message carrying its alert has been answered. An alert the pacer does not send is logged by it
// ("message send error:") and counted as a failed send.
namespace chat {

boost::asio::awaitable<void> pacedHandler(Pacer& pacer, TokenCache* keptTokens,
                                          std::string_view body);  // "/wx"
boost::asio::awaitable<void> pacedHandlerWxjqr(Pacer& pacer, std::string_view body);
boost::asio::awaitable<void> pacedHandlerDingding(Pacer& pacer, std::string_view body);
boost::asio::awaitable<void> pacedHandlerFeishu(Pacer& pacer, std::string_view body);

}  // namespace chat
