#include "chat/paced_handlers.hpp"

#include "chat/answer_code.hpp"
#include "chat/paced_messages.hpp"
#include "chat/records.hpp"
#include "core/log.hpp"
#include "core/record_decoder.hpp"

namespace chat {
namespace {

using core::metrics::Outcome;
using core::metrics::Route;

void count(const PaceOutcome& outcome, core::metrics::AlertMetrics& alert) {
  if (!outcome.delivery) {
    alert.outcome(Outcome::sendError);
  } else if (outcome.delivery->answer) {
    alert.chatResult(chatCodeOf(outcome.delivery->answer->body));
  } else {
    alert.outcome(outcome.delivery->tokenError ? Outcome::tokenError : Outcome::sendError);
  }
}

// Decodes the route's record, makes it an alert for the pacer with `make`, and sends it.
template <class Record, class Make>
boost::asio::awaitable<void> paced(Pacer& pacer, Route route, std::string_view body, Make make) {
  core::metrics::AlertMetrics alert(route);
  std::optional<Record> request = core::decodeRequest<Record>(body, alert);
  if (!request) co_return;
  core::Expected<PacedAlertPtr> paced = make(std::move(*request), static_cast<std::size_t>(route));
  if (!paced) {
    core::logLine({"message send error:", paced.error().text});
    alert.outcome(Outcome::sendError);
    co_return;
  }
  count(co_await pacer.send(std::move(*paced)), alert);
}

}  // namespace

boost::asio::awaitable<void> pacedHandler(Pacer& pacer, TokenCache* keptTokens,
                                          std::string_view body) {
  return paced<ResDataSlice>(pacer, Route::wx, body,
                             [keptTokens](ResDataSlice request, std::size_t route) {
                               return pacedWx(std::move(request), keptTokens, route);
                             });
}

boost::asio::awaitable<void> pacedHandlerWxjqr(Pacer& pacer, std::string_view body) {
  return paced<WxjqrSlice>(pacer, Route::wxjqr, body, pacedWxjqr);
}

boost::asio::awaitable<void> pacedHandlerDingding(Pacer& pacer, std::string_view body) {
  return paced<DingdingSlice>(pacer, Route::dingding, body, pacedDingding);
}

boost::asio::awaitable<void> pacedHandlerFeishu(Pacer& pacer, std::string_view body) {
  return paced<FeishuSlice>(pacer, Route::feishu, body, pacedFeishu);
}

}  // namespace chat
