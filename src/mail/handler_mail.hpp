#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

namespace mail {

boost::asio::awaitable<void> handlerMail(std::string_view body);  // "/mail"

}  // namespace mail
