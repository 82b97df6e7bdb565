#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>

#include "alerts/template_set.hpp"
#include "alerts/time_zone.hpp"
#include "chat/chat_handlers.hpp"
#include "chat/token_cache.hpp"
#include "core/metrics.hpp"
#include "server/route.hpp"

namespace chat {

// How the Alertmanager routes render, set at start: the zone their times are shown in and the
// operators' templates. Shared read-only by every thread.
struct AlertRendering {
  alerts::TimeZone zone;
  alerts::TemplateSet templates;
};

// The Alertmanager routes take an Alertmanager or Grafana webhook payload and the credentials
// in the query (see alert_calls.hpp; "at" and "tpl" choose mentions and a template), render the
// message and send it. They log and count as the other chat routes do, and answer as
// deliveryAnswer says, or 400 ("params error:") for a body or query that cannot be sent.

// "/alertmanager/dingding": a DingTalk robot.
boost::asio::awaitable<server::Answer> handlerAlertmanagerDingding(
    const AlertRendering& rendering, server::Request received, core::metrics::AlertMetrics& alert);
// "/alertmanager/wxjqr": a WeChat Work group robot.
boost::asio::awaitable<server::Answer> handlerAlertmanagerWxjqr(const AlertRendering& rendering,
                                                                server::Request received,
                                                                core::metrics::AlertMetrics& alert);
// "/alertmanager/feishu": a Feishu robot.
boost::asio::awaitable<server::Answer> handlerAlertmanagerFeishu(
    const AlertRendering& rendering, server::Request received, core::metrics::AlertMetrics& alert);
// "/alertmanager/wx": a WeChat Work application message; tokens kept in `keptTokens` when it is
// not null, as "/wx" keeps them.
boost::asio::awaitable<server::Answer> handlerAlertmanagerWx(const AlertRendering& rendering,
                                                             TokenCache* keptTokens,
                                                             server::Request received,
                                                             core::metrics::AlertMetrics& alert);

}  // namespace chat
