#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/answer_body.hpp"
#include "net/hop.hpp"

namespace net {

// One exchange's view of its HTTP/2 stream. It lives in the exchange's coroutine frame; the
// session reaches it only through its table of open streams, which the exchange leaves before
// it returns.
class H2Call {
 public:
  H2Call(const boost::asio::any_io_executor& executor, std::string_view body,
         Clock::time_point deadline, std::size_t keptAnswerBytes = kKeptAnswerBytes);

  // Each is false when the deadline came first.
  boost::asio::awaitable<bool> waitForAnswer();
  boost::asio::awaitable<bool> waitForEnd();

  bool answered() const { return answer_.has_value(); }
  bool ended() const { return ended_; }
  // Why the stream ended before its answer came.
  const std::string& failure() const { return failure_; }
  HopAnswer takeAnswer() { return {status_, std::move(location_), answer_->take()}; }

  // What the session hands on from its stream, in the order it arrives.
  void takeHeader(std::string_view name, std::string_view value);
  void endHeaderBlock();
  void takeData(std::string_view bytes);
  void resetByServer(uint32_t errorCode);
  void end(std::string reasonIfUnanswered);

  // Copies the next part of the request body; `last` tells whether that was all of it.
  std::size_t copyBody(uint8_t* buffer, std::size_t room, bool& last);

 private:
  boost::asio::awaitable<bool> waitUntil(bool (H2Call::*ready)() const);
  bool answeredOrEnded() const { return answered() || ended_; }

  std::string_view unsentBody_;
  std::size_t keptAnswerBytes_;
  boost::asio::steady_timer alarm_;  // expires at the deadline; cancelled to wake the exchange

  // The header block being read; it becomes the answer once its status is final.
  long status_ = 0;
  std::string location_;
  std::string contentEncoding_;
  std::optional<AnswerBody> answer_;

  bool ended_ = false;
  std::string failure_;
};

}  // namespace net
