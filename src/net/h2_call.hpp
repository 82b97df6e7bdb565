#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "net/answer_body.hpp"
#include "net/hop.hpp"

namespace net {

// What one exchange knows about its stream. It lives in the exchange's coroutine frame; the
// session reaches it only through its table of open streams, which the exchange leaves before
// it returns.
struct H2Call {
  H2Call(const boost::asio::any_io_executor& executor, std::string_view body,
         Clock::time_point deadline)
      : unsentBody(body), alarm(executor, deadline) {}

  bool answered() const { return answer.has_value(); }

  // Called whenever anything above changes, so a waiting exchange looks again.
  void wake() { alarm.cancel(); }

  // Waits until `ready()` holds; false when the deadline came first.
  template <class Ready>
  boost::asio::awaitable<bool> waitUntil(Ready ready) {
    while (!ready()) {
      auto [error] = co_await alarm.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (!error) co_return ready();
    }
    co_return true;
  }

  std::string_view unsentBody;

  // The header block being read; it becomes the answer once its status is final.
  long status = 0;
  std::string location;
  std::string contentEncoding;
  std::optional<AnswerBody> answer;

  bool closed = false;
  std::string failure;  // why the stream ended before the answer came, when it did

 private:
  boost::asio::steady_timer alarm;  // expires at the deadline; cancelled to wake the exchange
};

}  // namespace net
