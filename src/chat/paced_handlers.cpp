/*
 * Turns a received chat alert into a record, then into an alert the pacer can queue or merge, and
 * the pacer's outcome into a metric and an answer. The handlers pick the record type, the service
 * and the maker; paced() decodes and makes before any waiting starts, and sendPaced() waits for
 * the pacer, counts, then answers. The pacer and the metrics are held by reference across that
 * wait, so both must outlive it.
 */
#include "chat/paced_handlers.hpp"

#include "chat/answer_code.hpp"
#include "chat/chat_handlers.hpp"
#include "chat/delivery_answer.hpp"
#include "chat/paced_messages.hpp"
#include "chat/records.hpp"
#include "core/log.hpp"
#include "server/decode_request.hpp"

namespace chat {
namespace {

// No delivery means the pacer refused the alert or gave up on it. With a delivery, the service's
// own code is counted if it answered; otherwise tokenError tells a failed token from a failed
// send.
void count(const PaceOutcome& outcome, core::metrics::AlertMetrics& alert) {
  if (!outcome.delivery) {
    alert.outcome(kSendError);
  } else if (outcome.delivery->answer) {
    alert.chatResult(kResult, chatCodeOf(outcome.delivery->answer->body));
  } else {
    alert.outcome(outcome.delivery->tokenError ? kTokenError : kSendError);
  }
}

server::Answer answerFor(server::Answering answering, alerts::Service service,
                         const PaceOutcome& outcome) {
  // Checked first, so such a caller gets the empty 200 even for an alert that was not sent; the
  // failure then shows in the counters and the log.
  if (answering == server::Answering::emptyOk) return server::Answer{};
  if (!outcome.delivery) return server::retryLater("the robot's rate limit left no room in time");
  return deliveryAnswer(service, outcome.delivery->answer);
}

// Lets paced() return a ready answer as an awaitable. It is taken by value because the body runs
// only when awaited, after paced() has returned.
boost::asio::awaitable<server::Answer> answerAtOnce(server::Answer answer) {
  co_return answer;
}

// Decodes the route's record, makes it an alert for the pacer with `make`, and sends it. Not a
// coroutine: nothing before the send waits, and every alert that goes at once saves the frame.
template <class Record, class Make>
boost::asio::awaitable<server::Answer> paced(Pacer& pacer, server::Answering answering,
                                             alerts::Service service,
                                             const server::Request& received,
                                             core::metrics::AlertMetrics& alert, Make make) {
  // Decoding happens during the handler's call, while `received` is alive. It may be gone once the
  // awaitable runs, so what `make` returns must not point into it.
  core::Expected<Record> request = server::decodeRequest<Record>(received, alert);
  if (!request) return answerAtOnce(server::paramsErrorAnswer(answering, request.error()));
  return sendPaced(pacer, answering, service, make(std::move(*request), alert.route()), alert);
}

}  // namespace

boost::asio::awaitable<server::Answer> sendPaced(
    Pacer& pacer, server::Answering answering, alerts::Service service,
    core::Expected<std::shared_ptr<const PacedAlert>> paced, core::metrics::AlertMetrics& alert) {
  // The pacer never saw this alert, so the failure is logged and counted here.
  if (!paced) {
    core::logLine({"message send error:", paced.error().text});
    alert.outcome(kSendError);
    co_return deliveryAnswer(answering, service, std::nullopt);
  }
  PaceOutcome outcome = co_await pacer.send(std::move(*paced));
  count(outcome, alert);
  co_return answerFor(answering, service, outcome);
}

boost::asio::awaitable<server::Answer> pacedHandler(Pacer& pacer, server::Answering answering,
                                                    TokenCache* keptTokens,
                                                    server::Request received,
                                                    core::metrics::AlertMetrics& alert) {
  return paced<ResDataSlice>(pacer, answering, alerts::Service::wechatApp, received, alert,
                             [keptTokens](ResDataSlice request, std::size_t route) {
                               // Binds the token cache, since paced() calls its maker with only a
                               // record and a route.
                               return pacedWx(std::move(request), keptTokens, route);
                             });
}

boost::asio::awaitable<server::Answer> pacedHandlerWxjqr(Pacer& pacer, server::Answering answering,
                                                         server::Request received,
                                                         core::metrics::AlertMetrics& alert) {
  return paced<WxjqrSlice>(pacer, answering, alerts::Service::wechatRobot, received, alert,
                           pacedWxjqr);
}

boost::asio::awaitable<server::Answer> pacedHandlerDingding(Pacer& pacer,
                                                            server::Answering answering,
                                                            server::Request received,
                                                            core::metrics::AlertMetrics& alert) {
  return paced<DingdingSlice>(pacer, answering, alerts::Service::dingtalk, received, alert,
                              pacedDingding);
}

boost::asio::awaitable<server::Answer> pacedHandlerFeishu(Pacer& pacer, server::Answering answering,
                                                          server::Request received,
                                                          core::metrics::AlertMetrics& alert) {
  return paced<FeishuSlice>(pacer, answering, alerts::Service::feishu, received, alert,
                            pacedFeishu);
}

}  // namespace chat
