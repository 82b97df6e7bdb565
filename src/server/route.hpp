#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace server {

// A route handler gets the request body only. It never answers the caller: the server sends
// the empty 200 once the handler's coroutine has finished. The body outlives the handler.
using Handler = boost::asio::awaitable<void> (*)(std::string_view body);

}  // namespace server
