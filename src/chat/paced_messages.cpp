/*
 * Turns a chat route's request into an alert that the pacer can hold, merge and send. A factory at
 * the end makes the robot from the request's own token or ids, then moves the request into the
 * class for its service. The pacer compares mergeKey and adds up mergedSize against messageLimit
 * to choose what goes together. It then calls body and deliver on the first alert chosen, so that
 * alert's address, secret and recipients serve for the whole message. Sending changes nothing in
 * an alert, so a refused one can wait and go again.
 */
#include "chat/paced_messages.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "alerts/service.hpp"
#include "chat/merged_text.hpp"
#include "chat/paced_delivery.hpp"
#include "chat/robot_messages.hpp"
#include "chat/robot_signatures.hpp"

namespace chat {
namespace {

namespace asio = boost::asio;

// Only its length is used: the 27 bytes that mergedSize adds for the JSON around one paragraph,
// comma included.
constexpr std::string_view kFeishuParagraph = R"([{"tag":"text","text":""}],)";
// Two characters, a backslash and an n: it joins texts already in JSON string form, where a raw
// line break is not allowed.
constexpr std::string_view kLineBreak = "\\n";

std::string countLine(std::size_t alerts) {
  return std::to_string(alerts) + " alerts";
}

// An alert whose message carries one text field: merged, the texts go into that field.
class ContentAlert : public PacedAlert {
 public:
  ContentAlert(Robot robot, std::size_t route, std::string content)
      : PacedAlert(robot, route), content_(std::move(content)) {}

  std::size_t mergedSize() const override {
    // Measured in the form the merged body uses, not as the text arrived, so the pacer's sum
    // matches what is sent.
    return asJsonStringContent(content_).size() + kSeparatorBytes;
  }

  std::string body(std::span<const PacedAlert* const> alerts) const override {
    // A lone text goes to bodyWith as received. The pacer calls this on an alert that is itself in
    // the list, so a single entry is this one.
    if (alerts.size() == 1) return bodyWith(content_);
    std::vector<std::string> texts;
    texts.reserve(alerts.size());
    for (const PacedAlert* alert : alerts) {
      // The cast relies on the pacer merging only equal merge keys: each key starts with its
      // route, and one class serves each route.
      texts.push_back(asJsonStringContent(static_cast<const ContentAlert*>(alert)->content_));
    }
    // The views point into texts, which must stay unchanged until the body is made.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    return bodyWith(mergedText(views));
  }

 protected:
  virtual std::string bodyWith(std::string_view content) const = 0;

 private:
  std::string content_;
};

class DingdingAlert final : public ContentAlert {
 public:
  DingdingAlert(Robot robot, std::size_t route, DingdingSlice request)
      : ContentAlert(robot, route, std::move(request.Content)),
        token_(std::move(request.Access_token)),
        secret_(std::move(request.Secret)) {}

  // The token is left out because the robot is made from it and the pacer queues by robot. The
  // secret is in because one signature covers the whole message.
  std::string mergeKey() const override { return "/dingding\n" + secret_; }
  std::chrono::milliseconds longestDelivery() const override { return kPacedCall; }
  std::size_t messageLimit() const override {
    // The limit is on the whole body, so the JSON around an empty text is taken off.
    return alerts::kDingtalkMaxBody - dingtalkTextBody({}).size();
  }

  asio::awaitable<Delivery> deliver(std::string body) const override {
    std::string url = dingtalkRobotUrl(token_);
    // Signed here, not when the alert is made: it may have waited since, and each new try needs
    // the current time.
    if (!secret_.empty()) url += dingtalkSignedQuery(secret_, std::chrono::system_clock::now());
    return deliverJson(std::move(url), std::move(body));
  }

 private:
  std::string bodyWith(std::string_view content) const override {
    return dingtalkTextBody(content);
  }

  std::string token_;
  std::string secret_;
};

class WxjqrAlert final : public ContentAlert {
 public:
  WxjqrAlert(Robot robot, std::size_t route, WxjqrSlice request)
      : ContentAlert(robot, route, std::move(request.Content)),
        key_(std::move(request.Access_token)) {}

  std::string mergeKey() const override { return "/wxjqr"; }
  std::chrono::milliseconds longestDelivery() const override { return kPacedCall; }
  std::size_t messageLimit() const override { return alerts::kWechatRobotMaxContent; }

  asio::awaitable<Delivery> deliver(std::string body) const override {
    return deliverJson(wechatRobotUrl(key_), std::move(body));
  }

 private:
  std::string bodyWith(std::string_view content) const override {
    return wechatRobotMarkdownBody(content);
  }

  std::string key_;
};

class WxAlert final : public ContentAlert {
 public:
  // Each initializer moves a different member out of request, so the base taking Content first
  // leaves the others intact.
  WxAlert(Robot robot, std::size_t route, ResDataSlice request, TokenCache* keptTokens)
      : ContentAlert(robot, route, std::move(request.Content)),
        corpId_(std::move(request.CropID)),
        secret_(std::move(request.Secret)),
        agentId_(request.AppID),
        userIds_(std::move(request.UserID)),
        keptTokens_(keptTokens) {}

  // A merged message goes to the first alert's users, so alerts for other users must not join it.
  // Corp and agent are already in the robot.
  std::string mergeKey() const override { return "/wx\n" + secret_ + "\n" + userIds_; }
  std::chrono::milliseconds longestDelivery() const override {
    // The pacer takes this off the alert's total time to get its longest wait, so it must cover
    // everything deliver does.
    return longestTokenDelivery(keptTokens_);
  }
  std::size_t messageLimit() const override { return alerts::kWechatAppMaxContent; }

  asio::awaitable<Delivery> deliver(std::string body) const override {
    return deliverWithToken(corpId_, secret_, std::move(body), keptTokens_);
  }

 private:
  std::string bodyWith(std::string_view content) const override {
    return wechatAppTextBody(userIds_, agentId_, content);
  }

  std::string corpId_;
  std::string secret_;
  std::int64_t agentId_;
  std::string userIds_;
  // Not owned: when not null, the cache must outlive the alert.
  TokenCache* keptTokens_;
};

// Merged, each alert is a paragraph of its title and text under a count line for a title.
class FeishuAlert final : public PacedAlert {
 public:
  FeishuAlert(Robot robot, std::size_t route, FeishuSlice request)
      : PacedAlert(robot, route), request_(std::move(request)) {}

  std::string mergeKey() const override {
    // Messages are posted to the first alert's URL, so the whole URL counts, not just the id the
    // robot is made from. Titles may differ, since merging moves them into the paragraphs.
    return "/feishu\n" + request_.Webhook + "\n" + request_.Secret;
  }
  std::chrono::milliseconds longestDelivery() const override { return kPacedCall; }
  // Title "Disk" and text "full" make a paragraph of 4 + 2 + 4 = 10 bytes, so 37 with the JSON
  // around it.
  std::size_t mergedSize() const override { return paragraph().size() + kFeishuParagraph.size(); }
  // The body less its signature, and the post around the paragraphs under the longest count line.
  std::size_t messageLimit() const override {
    // The count line "99999 alerts" has 12 characters, so the room holds for smaller counts too.
    // The signature's room is taken off even without a secret.
    return alerts::kFeishuMaxBody - alerts::kFeishuSignatureRoom -
           feishuPostBody(countLine(99'999), {}).size();
  }

  std::string body(std::span<const PacedAlert* const> alerts) const override {
    std::string text;
    if (alerts.size() == 1) {
      std::string_view content = request_.Content;
      text = feishuPostBody(request_.Title, {&content, 1});
    } else {
      std::vector<std::string> paragraphs;
      paragraphs.reserve(alerts.size());
      for (const PacedAlert* alert : alerts) {
        paragraphs.push_back(static_cast<const FeishuAlert*>(alert)->paragraph());
      }
      std::vector<std::string_view> views(paragraphs.begin(), paragraphs.end());
      text = feishuPostBody(countLine(alerts.size()), views);
    }
    // The pacer makes the body right before sending it, so the time signed here is the sending
    // time.
    if (request_.Secret.empty()) return text;
    return feishuSignedBody(text, request_.Secret, std::chrono::system_clock::now());
  }

  asio::awaitable<Delivery> deliver(std::string body) const override {
    return deliverJson(request_.Webhook, std::move(body));
  }

 private:
  std::string paragraph() const {
    std::string content = asJsonStringContent(request_.Content);
    if (request_.Title.empty()) return content;
    return asJsonStringContent(request_.Title) + std::string(kLineBreak) + content;
  }

  FeishuSlice request_;
};

template <class Alert, class... Extra>
core::Expected<PacedAlertPtr> make(core::Expected<Robot> robot, std::size_t route,
                                   Extra&&... extra) {
  // Without a robot no alert is made, and the caller gets robotOf's error.
  if (!robot) return robot.error();
  return PacedAlertPtr(std::make_shared<const Alert>(*robot, route, std::forward<Extra>(extra)...));
}

}  // namespace

core::Expected<PacedAlertPtr> pacedDingding(DingdingSlice request, std::size_t route) {
  // The token must be read before make moves the request away.
  core::Expected<Robot> robot = robotOf(alerts::Service::dingtalk, {request.Access_token});
  return make<DingdingAlert>(std::move(robot), route, std::move(request));
}

core::Expected<PacedAlertPtr> pacedWxjqr(WxjqrSlice request, std::size_t route) {
  core::Expected<Robot> robot = robotOf(alerts::Service::wechatRobot, {request.Access_token});
  return make<WxjqrAlert>(std::move(robot), route, std::move(request));
}

core::Expected<PacedAlertPtr> pacedFeishu(FeishuSlice request, std::size_t route) {
  core::Expected<Robot> robot = robotOf(alerts::Service::feishu, {feishuHookId(request.Webhook)});
  return make<FeishuAlert>(std::move(robot), route, std::move(request));
}

core::Expected<PacedAlertPtr> pacedWx(ResDataSlice request, TokenCache* keptTokens,
                                      std::size_t route) {
  std::string agent = std::to_string(request.AppID);
  core::Expected<Robot> robot = robotOf(alerts::Service::wechatApp, {request.CropID, agent});
  return make<WxAlert>(std::move(robot), route, std::move(request), keptTokens);
}

}  // namespace chat
