#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>

#include "chat/alert_rendering.hpp"
#include "chat/chat_handlers.hpp"
#include "chat/pacer.hpp"
#include "chat/token_cache.hpp"
#include "core/metrics.hpp"
#include "server/route.hpp"

namespace chat {

// The Alertmanager routes take an Alertmanager or Grafana webhook payload and the credentials
// in the query (see alert_calls.hpp; "at" and "tpl" choose mentions and a template), render the
// message and send it: through `pacer` when it is not null (see paced_webhooks.hpp), else at
// once. They log and count as the other chat routes do, and answer as deliveryAnswer says, or
// 400 ("params error:") for a body or query that cannot be sent; a webhook the pacer did not
// send in time, 503 with Retry-After.

// "/alertmanager/dingding": a DingTalk robot.
boost::asio::awaitable<server::Answer> handlerAlertmanagerDingding(
    const AlertRendering& rendering, Pacer* pacer, server::Request received,
    core::metrics::AlertMetrics& alert);
// "/alertmanager/wxjqr": a WeChat Work group robot.
boost::asio::awaitable<server::Answer> handlerAlertmanagerWxjqr(const AlertRendering& rendering,
                                                                Pacer* pacer,
                                                                server::Request received,
                                                                core::metrics::AlertMetrics& alert);
// "/alertmanager/feishu": a Feishu robot.
boost::asio::awaitable<server::Answer> handlerAlertmanagerFeishu(
    const AlertRendering& rendering, Pacer* pacer, server::Request received,
    core::metrics::AlertMetrics& alert);
// "/alertmanager/wx": a WeChat Work application message; tokens kept in `keptTokens` when it is
// not null, as "/wx" keeps them.
boost::asio::awaitable<server::Answer> handlerAlertmanagerWx(const AlertRendering& rendering,
                                                             Pacer* pacer, TokenCache* keptTokens,
                                                             server::Request received,
                                                             core::metrics::AlertMetrics& alert);

}  // namespace chat
