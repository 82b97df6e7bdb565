#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

// The completion token of a coroutine that takes a failure as a value: `auto [error, n] =
// co_await stream.async_read_some(buffer, core::kAsTuple);` throws nothing.
inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace core
