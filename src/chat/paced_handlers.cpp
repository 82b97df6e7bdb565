#include "chat/paced_handlers.hpp"

#include "chat/answer_code.hpp"
#include "chat/chat_handlers.hpp"
#include "chat/paced_messages.hpp"
#include "chat/records.hpp"
#include "core/log.hpp"
#include "server/decode_request.hpp"

namespace chat {
namespace {

void count(const PaceOutcome& outcome, core::metrics::AlertMetrics& alert) {
  if (!outcome.delivery) {
    alert.outcome(kSendError);
  } else if (outcome.delivery->answer) {
    alert.chatResult(kResult, chatCodeOf(outcome.delivery->answer->body));
  } else {
    alert.outcome(outcome.delivery->tokenError ? kTokenError : kSendError);
  }
}

// Decodes the route's record, makes it an alert for the pacer with `make`, and sends it.
template <class Record, class Make>
boost::asio::awaitable<server::Answer> paced(Pacer& pacer, server::Request received,
                                             core::metrics::AlertMetrics& alert, Make make) {
  core::Expected<Record> request = server::decodeRequest<Record>(received, alert);
  if (!request) co_return server::Answer{};
  core::Expected<PacedAlertPtr> paced = make(std::move(*request), alert.route());
  if (!paced) {
    core::logLine({"message send error:", paced.error().text});
    alert.outcome(kSendError);
    co_return server::Answer{};
  }
  count(co_await pacer.send(std::move(*paced)), alert);
  co_return server::Answer{};
}

}  // namespace

boost::asio::awaitable<server::Answer> pacedHandler(Pacer& pacer, TokenCache* keptTokens,
                                                    server::Request received,
                                                    core::metrics::AlertMetrics& alert) {
  return paced<ResDataSlice>(pacer, std::move(received), alert,
                             [keptTokens](ResDataSlice request, std::size_t route) {
                               return pacedWx(std::move(request), keptTokens, route);
                             });
}

boost::asio::awaitable<server::Answer> pacedHandlerWxjqr(Pacer& pacer, server::Request received,
                                                         core::metrics::AlertMetrics& alert) {
  return paced<WxjqrSlice>(pacer, std::move(received), alert, pacedWxjqr);
}

boost::asio::awaitable<server::Answer> pacedHandlerDingding(Pacer& pacer, server::Request received,
                                                            core::metrics::AlertMetrics& alert) {
  return paced<DingdingSlice>(pacer, std::move(received), alert, pacedDingding);
}

boost::asio::awaitable<server::Answer> pacedHandlerFeishu(Pacer& pacer, server::Request received,
                                                          core::metrics::AlertMetrics& alert) {
  return paced<FeishuSlice>(pacer, std::move(received), alert, pacedFeishu);
}

}  // namespace chat
