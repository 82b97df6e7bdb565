#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "alerts/alert_message.hpp"
#include "chat/alert_calls.hpp"
#include "chat/alert_rendering.hpp"
#include "chat/paced_alert.hpp"
#include "chat/token_cache.hpp"
#include "core/expected.hpp"

// The Alertmanager routes' webhooks as the pacer takes them: one caller's webhook is one alert.
// Alone it goes exactly as its route sends it unpaced: the rendered message, signed when it is
// sent. Merged, the texts of every alert of every webhook in the message go under one count line
// in arrival order (alerts::mergedMessages), whole alerts within the service's size limit.
// Webhooks merge when they make the same message apart from their texts: the same route and
// robot, signing secret, recipients, mentions and template. With a template, a webhook's text is
// the template's text for its payload. A webhook whose sender left alerts out, or whose texts do
// not fit one merged message, goes alone, with its rendering's count of the rest.
namespace chat {

using PacedWebhookPtr = std::shared_ptr<const PacedAlert>;

core::Expected<PacedWebhookPtr> pacedDingtalkWebhook(alerts::RenderedWebhook webhook,
                                                     DingtalkCall call,
                                                     const AlertRendering& rendering,
                                                     std::size_t route);
core::Expected<PacedWebhookPtr> pacedWechatRobotWebhook(alerts::RenderedWebhook webhook,
                                                        WechatRobotCall call,
                                                        const AlertRendering& rendering,
                                                        std::size_t route);
core::Expected<PacedWebhookPtr> pacedFeishuWebhook(alerts::RenderedWebhook webhook, FeishuCall call,
                                                   const AlertRendering& rendering,
                                                   std::size_t route);
// `keptTokens` is the WeChat Work token cache when it is on, else null.
core::Expected<PacedWebhookPtr> pacedWechatAppWebhook(alerts::RenderedWebhook webhook,
                                                      WechatAppCall call, TokenCache* keptTokens,
                                                      const AlertRendering& rendering,
                                                      std::size_t route);

}  // namespace chat
