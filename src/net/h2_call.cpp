#include "net/h2_call.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>

#include "core/as_tuple.hpp"

namespace net {

namespace asio = boost::asio;

H2Call::H2Call(const asio::any_io_executor& executor, std::string_view body,
               Clock::time_point deadline, std::size_t keptAnswerBytes)
    : unsentBody_(body), keptAnswerBytes_(keptAnswerBytes), alarm_(executor, deadline) {}

asio::awaitable<bool> H2Call::waitForAnswer() {
  return waitUntil(&H2Call::answeredOrEnded);
}

asio::awaitable<bool> H2Call::waitForEnd() {
  return waitUntil(&H2Call::ended);
}

// Every change cancels the alarm, so the loop looks again; only the deadline completes it.
asio::awaitable<bool> H2Call::waitUntil(bool (H2Call::*ready)() const) {
  while (!(this->*ready)()) {
    auto [error] = co_await alarm_.async_wait(core::kAsTuple);
    if (!error) co_return (this->*ready)();
  }
  co_return true;
}

void H2Call::takeHeader(std::string_view name, std::string_view value) {
  if (answered()) return;  // trailers
  if (name == ":status") {
    std::from_chars(value.data(), value.data() + value.size(), status_);
  } else if (name == "location") {
    location_ = value;
  } else if (name == "content-encoding") {
    contentEncoding_ = value;
  }
}

void H2Call::endHeaderBlock() {
  if (answered()) return;
  if (status_ < 200) {  // interim: the final answer follows
    location_.clear();
    contentEncoding_.clear();
    return;
  }
  answer_.emplace(contentEncoding_, keptAnswerBytes_);
  alarm_.cancel();
}

void H2Call::takeData(std::string_view bytes) {
  if (answered()) answer_->append(bytes);
}

void H2Call::resetByServer(uint32_t errorCode) {
  // After the answer's header a reset only ends the body (servers reset a stream whose request
  // body they did not need once they have answered): no failure to tell.
  if (!answered() && failure_.empty()) {
    failure_ =
        std::string("stream reset by the server (") + nghttp2_http2_strerror(errorCode) + ")";
  }
}

void H2Call::end(std::string reasonIfUnanswered) {
  if (ended_) return;
  ended_ = true;
  if (!answered() && failure_.empty()) failure_ = std::move(reasonIfUnanswered);
  alarm_.cancel();
}

std::size_t H2Call::copyBody(uint8_t* buffer, std::size_t room, bool& last) {
  std::string_view chunk = unsentBody_.substr(0, room);
  std::copy(chunk.begin(), chunk.end(), buffer);
  unsentBody_.remove_prefix(chunk.size());
  last = unsentBody_.empty();
  return chunk.size();
}

}  // namespace net
