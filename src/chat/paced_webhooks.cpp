/*
 * Wraps a rendered Alertmanager webhook and its call into an object the pacer can send alone or
 * merge. Each factory derives the robot from the call's identifiers, passes on an error if that
 * fails, and otherwise builds a shared const alert. When an alert has to wait, the pacer reads its
 * merge key and sizes; later it asks the first alert of a group for the body of the whole group
 * and for its delivery. So whatever decides where and how a group goes must be part of the robot
 * or the merge key.
 */
#include "chat/paced_webhooks.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "alerts/alert_message.hpp"
#include "chat/paced_delivery.hpp"
#include "chat/robot_messages.hpp"
#include "chat/robot_signatures.hpp"

namespace chat {
namespace {

namespace asio = boost::asio;

// Everyone plus ids u1 and u2 gives "all,u1,u2"; the ids alone give ",u1,u2"; no mentions give an
// empty key. The leading comma keeps an id "all" apart from everyone. Order counts: the same ids
// in another order make another key and do not merge.
std::string mentionsKey(const alerts::Mentions& mentions) {
  std::string key = mentions.everyone ? "all" : "";
  for (const std::string& id : mentions.ids) key += "," + id;
  return key;
}

// A webhook of one Alertmanager route. What only merging needs is made when it first waits (a
// webhook that goes at once never needs it): its texts, after which the payload goes.
class WebhookAlert : public PacedAlert {
 public:
  // `choices`: the route and whatever else besides the robot decides where and how its messages
  // go (a secret, recipients).
  WebhookAlert(Robot robot, std::size_t route, alerts::RenderedWebhook webhook,
               alerts::Target target, const AlertRendering& rendering, std::string_view choices)
      : PacedAlert(robot, route),
        target_(std::move(target)),
        mentions_(std::move(webhook.choices.mentions)),
        templateName_(std::move(webhook.choices.templateName)),
        message_(std::move(webhook.message)),
        firing_(!webhook.payload.resolved()),
        choices_(choices),
        rendering_(rendering),
        payload_(std::move(webhook.payload)) {}

  // body() casts the alerts of a group to WebhookAlert on the strength of equal keys, so `choices`
  // must start with a route that no other kind of PacedAlert uses in its key.
  std::string mergeKey() const override {
    return choices_ + "\n" + mentionsKey(mentions_) + "\n" + templateName_;
  }
  std::size_t messageLimit() const override { return alerts::mergedRoom(target_, mentions_); }
  std::size_t mergedSize() const override { return merging().size; }
  // Its own rendered message, kept to go alone, and the texts it would merge with.
  std::size_t heldBytes() const override {
    // With a limit of 4000, a 900-byte message and texts of 700 hold 1600. A size of 4001 marks
    // texts that were not kept, so only the 900 count.
    const Merging& texts = merging();
    return message_.size() + (texts.size > messageLimit() ? 0 : texts.size);
  }

  std::string body(std::span<const PacedAlert* const> alerts) const override {
    // A single alert needs no merging(), so one that goes at once keeps its payload untouched.
    // Signing happens here, at each sending, so an alert sent again after a rate limit gets a
    // fresh signature.
    if (alerts.size() == 1) return signedBody(message_);
    std::vector<std::string> texts;
    bool firing = false;
    for (const PacedAlert* alert : alerts) {
      const auto& webhook = static_cast<const WebhookAlert&>(*alert);
      const std::vector<std::string>& own = webhook.merging().texts;
      texts.insert(texts.end(), own.begin(), own.end());
      // One firing webhook makes the whole merged message a firing one.
      firing = firing || webhook.firing_;
    }
    // The pacer took webhooks whose sizes add up to at most the room: they make one body.
    return signedBody(std::move(alerts::mergedMessages(target_, mentions_, texts, firing).front()));
  }

 protected:
  // The body as it is posted: signed, for a service that signs bodies.
  virtual std::string signedBody(std::string body) const { return body; }

 private:
  // `size` is the sum of the texts' merged sizes, or messageLimit() + 1 with no texts for a
  // webhook that must go alone.
  struct Merging {
    std::vector<std::string> texts;
    std::size_t size = 0;
  };

  const Merging& merging() const {
    // The pacer may read the texts on another thread than the one that first made them; call_once
    // makes them once and lets later callers see them finished. The payload is dropped only after
    // the texts exist, so if making them throws, the next call can try again.
    std::call_once(mergingMade_, [this] {
      merging_ = mergingOf(*payload_);
      payload_.reset();
    });
    return merging_;
  }

  // A webhook that cannot be merged whole takes more than the room: it goes alone.
  Merging mergingOf(const alerts::Payload& payload) const {
    const std::size_t limit = messageLimit();
    // With a limit of 4000 this size is 4001: the pacer cannot add it behind another alert, and
    // when it comes first, nothing fits behind it. Either way body() gets one alert and uses the
    // rendered message.
    Merging alone{{}, limit + 1};
    if (payload.alertsLeftOut() > 0) return alone;
    Merging merging{textsOf(payload), 0};
    for (const std::string& text : merging.texts) {
      merging.size += alerts::mergedTextSize(target_, text);
    }
    return merging.size > limit ? alone : merging;
  }

  // The built-in text of each alert, or the template's text for the whole payload. Templates
  // rendered this payload already; should one fail here, the built-in texts stand in.
  std::vector<std::string> textsOf(const alerts::Payload& payload) const {
    if (!templateName_.empty()) {
      core::Expected<std::string> text = alerts::templateMergeText(
          payload, target_, templateName_, rendering_.zone, rendering_.templates);
      if (text) return {std::move(*text)};
    }
    return alerts::alertTexts(payload, target_, rendering_.zone);
  }

  const alerts::Target target_;
  const alerts::Mentions mentions_;
  const std::string templateName_;
  const std::string message_;
  // Kept apart because merging() drops the payload before body() asks. It must stay declared
  // before payload_, whose initializer moves from the webhook's payload.
  const bool firing_;
  // An owned copy: the constructor's view may refer to a temporary string.
  const std::string choices_;
  // Not owned; it must outlive the alert, which may wait in a queue.
  const AlertRendering& rendering_;
  mutable std::once_flag mergingMade_;
  mutable std::optional<alerts::Payload> payload_;
  mutable Merging merging_;
};

// The signature goes into the URL, so body() leaves the text unsigned. The base copies the target
// and secret before call_ takes the call over.
class DingtalkWebhook final : public WebhookAlert {
 public:
  DingtalkWebhook(Robot robot, std::size_t route, alerts::RenderedWebhook webhook,
                  DingtalkCall call, const AlertRendering& rendering)
      : WebhookAlert(robot, route, std::move(webhook), call.target, rendering,
                     "/alertmanager/dingding\n" + call.secret),
        call_(std::move(call)) {}

  // The pacer subtracts this from the alert's whole time limit to bound the wait, so deliver()
  // must not take longer.
  std::chrono::milliseconds longestDelivery() const override { return kPacedCall; }

  asio::awaitable<Delivery> deliver(std::string body) const override {
    std::string url = dingtalkRobotUrl(call_.accessToken);
    if (!call_.secret.empty()) {
      // The time is read at delivery, so a long wait does not age the signature.
      url += dingtalkSignedQuery(call_.secret, std::chrono::system_clock::now());
    }
    return deliverJson(std::move(url), std::move(body));
  }

 private:
  DingtalkCall call_;
};

// The key identifies the robot, and the pacer queues by robot, so the merge key needs only the
// route here.
class WechatRobotWebhook final : public WebhookAlert {
 public:
  WechatRobotWebhook(Robot robot, std::size_t route, alerts::RenderedWebhook webhook,
                     WechatRobotCall call, const AlertRendering& rendering)
      : WebhookAlert(robot, route, std::move(webhook), call.target, rendering,
                     "/alertmanager/wxjqr"),
        key_(std::move(call.key)) {}

  std::chrono::milliseconds longestDelivery() const override { return kPacedCall; }

  asio::awaitable<Delivery> deliver(std::string body) const override {
    return deliverJson(wechatRobotUrl(key_), std::move(body));
  }

 private:
  std::string key_;
};

class FeishuWebhook final : public WebhookAlert {
 public:
  FeishuWebhook(Robot robot, std::size_t route, alerts::RenderedWebhook webhook, FeishuCall call,
                const AlertRendering& rendering)
      : WebhookAlert(robot, route, std::move(webhook), call.target, rendering,
                     "/alertmanager/feishu\n" + call.secret),
        call_(std::move(call)) {}

  std::chrono::milliseconds longestDelivery() const override { return kPacedCall; }

  asio::awaitable<Delivery> deliver(std::string body) const override {
    return deliverJson(feishuRobotUrl(call_.hook), std::move(body));
  }

 private:
  // Here the signature is part of the body, so body() applies it last, to single and merged
  // messages alike.
  std::string signedBody(std::string body) const override {
    if (call_.secret.empty()) return body;
    return feishuSignedBody(body, call_.secret, std::chrono::system_clock::now());
  }

  FeishuCall call_;
};

// The secret, the recipients and the text kind join the merge key because the first alert's values
// serve the whole group. The corp and agent ids are left out, as they make up the robot.
class WechatAppWebhook final : public WebhookAlert {
 public:
  WechatAppWebhook(Robot robot, std::size_t route, alerts::RenderedWebhook webhook,
                   WechatAppCall call, TokenCache* keptTokens, const AlertRendering& rendering)
      : WebhookAlert(robot, route, std::move(webhook), call.target, rendering,
                     "/alertmanager/wx\n" + call.secret + "\n" + call.target.toUser + "\n" +
                         (call.target.kind == alerts::TextKind::text ? "text" : "markdown")),
        corpId_(std::move(call.corpId)),
        secret_(std::move(call.secret)),
        keptTokens_(keptTokens) {}

  std::chrono::milliseconds longestDelivery() const override {
    // Takes the same cache as deliver(), so that the bound fits the calls made.
    return longestTokenDelivery(keptTokens_);
  }

  asio::awaitable<Delivery> deliver(std::string body) const override {
    return deliverWithToken(corpId_, secret_, std::move(body), keptTokens_);
  }

 private:
  std::string corpId_;
  std::string secret_;
  // Not owned, and null when tokens are not kept.
  TokenCache* keptTokens_;
};

template <class Alert, class... Extra>
core::Expected<PacedWebhookPtr> make(core::Expected<Robot> robot, std::size_t route,
                                     Extra&&... extra) {
  if (!robot) return robot.error();
  return PacedWebhookPtr(
      std::make_shared<const Alert>(*robot, route, std::forward<Extra>(extra)...));
}

}  // namespace

core::Expected<PacedWebhookPtr> pacedDingtalkWebhook(alerts::RenderedWebhook webhook,
                                                     DingtalkCall call,
                                                     const AlertRendering& rendering,
                                                     std::size_t route) {
  core::Expected<Robot> robot = robotOf(alerts::Service::dingtalk, {call.accessToken});
  return make<DingtalkWebhook>(std::move(robot), route, std::move(webhook), std::move(call),
                               rendering);
}

core::Expected<PacedWebhookPtr> pacedWechatRobotWebhook(alerts::RenderedWebhook webhook,
                                                        WechatRobotCall call,
                                                        const AlertRendering& rendering,
                                                        std::size_t route) {
  core::Expected<Robot> robot = robotOf(alerts::Service::wechatRobot, {call.key});
  return make<WechatRobotWebhook>(std::move(robot), route, std::move(webhook), std::move(call),
                                  rendering);
}

core::Expected<PacedWebhookPtr> pacedFeishuWebhook(alerts::RenderedWebhook webhook, FeishuCall call,
                                                   const AlertRendering& rendering,
                                                   std::size_t route) {
  core::Expected<Robot> robot = robotOf(alerts::Service::feishu, {call.hook});
  return make<FeishuWebhook>(std::move(robot), route, std::move(webhook), std::move(call),
                             rendering);
}

core::Expected<PacedWebhookPtr> pacedWechatAppWebhook(alerts::RenderedWebhook webhook,
                                                      WechatAppCall call, TokenCache* keptTokens,
                                                      const AlertRendering& rendering,
                                                      std::size_t route) {
  // The agent is part of the robot: agents 7 and 8 of one corp are given to robotOf() as different
  // robots, so their webhooks do not share a queue.
  std::string agent = std::to_string(call.target.agentId);
  core::Expected<Robot> robot = robotOf(alerts::Service::wechatApp, {call.corpId, agent});
  return make<WechatAppWebhook>(std::move(robot), route, std::move(webhook), std::move(call),
                                keptTokens, rendering);
}

}  // namespace chat
