// What the Alertmanager routes' webhooks send through the pacer: alone, the bytes the route sends
// without pacing; merged, every alert of every webhook once, in order, as valid JSON within the
// service's size, whatever the payloads hold.
#include "chat/paced_webhooks.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "alerts/alert_message.hpp"
#include "alerts_support.hpp"
#include "chat/merged_text.hpp"
#include "chat/paced_messages.hpp"

namespace chat {
namespace {

using alerts::Service;
using alerts::Target;
using alerts_test::checkedText;
using alerts_test::fixture;
using alerts_test::kAllTargets;

const AlertRendering& rendering() {
  static const AlertRendering made{
      alerts_test::shanghai(),
      *alerts::TemplateSet::compile(
          {{"brief", "{{#alerts}}{{alertname}}: {{summary}}\n{{/alerts}}"}})};
  return made;
}

struct Made {
  PacedWebhookPtr alert;
  std::string unpaced;  // the body the route sends without pacing
};

// The webhook as its route makes it; `secret` signs DingTalk's URL (Feishu's signed bodies are
// left to the end-to-end tests).
Made made(const Target& target, const std::string& payloadText, const std::string& at = "",
          const std::string& tpl = "", const std::string& secret = "",
          const std::string& credential = "robot") {
  alerts::RenderedWebhook webhook =
      *alerts::renderWebhook(payloadText, target, at, tpl, rendering().zone, rendering().templates);
  std::string message = webhook.message;
  core::Expected<PacedWebhookPtr> alert = core::Error{"no such service"};
  switch (target.service) {
    case Service::dingtalk:
      alert =
          pacedDingtalkWebhook(std::move(webhook), {target, credential, secret}, rendering(), 0);
      break;
    case Service::wechatRobot:
      alert = pacedWechatRobotWebhook(std::move(webhook), {target, credential}, rendering(), 0);
      break;
    case Service::feishu:
      alert = pacedFeishuWebhook(std::move(webhook), {target, credential, secret}, rendering(), 0);
      break;
    case Service::wechatApp:
      alert = pacedWechatAppWebhook(std::move(webhook), {target, credential, "app-secret"}, nullptr,
                                    rendering(), 0);
      break;
  }
  return {*alert, message};
}

std::string bodyOf(const std::vector<PacedWebhookPtr>& alerts) {
  std::vector<const PacedAlert*> pointers;
  for (const PacedWebhookPtr& alert : alerts) pointers.push_back(alert.get());
  return alerts.front()->body(pointers);
}

// As the pacer fills a message: the first, then those that fit.
std::vector<PacedWebhookPtr> takenFrom(const std::vector<PacedWebhookPtr>& waiting) {
  std::vector<PacedWebhookPtr> taken;
  std::size_t used = kCountLineBytes;
  for (const PacedWebhookPtr& alert : waiting) {
    if (!taken.empty() && used + alert->mergedSize() > alert->messageLimit()) break;
    used += alert->mergedSize();
    taken.push_back(alert);
  }
  return taken;
}

// Quotes, backslashes, markup, a JSON fragment, control characters and UTF-8 in every field.
std::string hostilePayload(int n) {
  return R"({"status":"firing","alerts":[{"status":"firing","labels":{"alertname":"Quote\"Back\\slash)" +
         std::to_string(n) +
         R"(","severity":"<at id=all></at>","instance":"db-\u0001\t"},
         "annotations":{"summary":"line1\nline2\r\n# heading\n```","description":"}\"]}{{x}} 用量 \\u0022"}}]})";
}

// Each of `texts` once in `text`, in order.
void expectEachOnceInOrder(const std::string& text, const std::vector<std::string>& texts) {
  std::size_t from = 0;
  for (const std::string& piece : texts) {
    std::size_t at = text.find(piece, from);
    ASSERT_NE(at, std::string::npos) << piece << "\n---\n" << text;
    EXPECT_EQ(text.find(piece, at + 1), std::string::npos) << piece;
    from = at + piece.size();
  }
}

std::vector<std::string> textsOf(const Target& target, const std::string& payload) {
  return alerts::alertTexts(*alerts::decodePayload(payload), target, rendering().zone);
}

TEST(PacedWebhooks, AWebhookAloneGoesAsItsRouteSendsItWithoutPacing) {
  for (const Target& target : kAllTargets) {
    for (const std::string& payload :
         {fixture("alertmanager_firing.json"), fixture("alertmanager_truncated.json"),
          fixture("grafana_current.json")}) {
      Made alone = made(target, payload, target.service == Service::dingtalk ? "13800000000" : "");
      EXPECT_EQ(bodyOf({alone.alert}), alone.unpaced) << alerts_test::nameOf(target);
    }
  }
}

TEST(PacedWebhooks, MergedEveryAlertGoesOnceInArrivalOrderUnderTheCount) {
  // As many messages as the service's limit needs, each with its own count.
  const std::vector<std::string> payloads = {fixture("alertmanager_firing.json"), hostilePayload(1),
                                             fixture("alertmanager_resolved.json"),
                                             fixture("grafana_current.json"), hostilePayload(2)};
  for (const Target& target : kAllTargets) {
    SCOPED_TRACE(alerts_test::nameOf(target));
    std::vector<PacedWebhookPtr> waiting;
    for (const std::string& payload : payloads) waiting.push_back(made(target, payload).alert);
    std::size_t next = 0;
    while (next < payloads.size()) {
      std::vector<PacedWebhookPtr> taken =
          takenFrom({waiting.begin() + static_cast<std::ptrdiff_t>(next), waiting.end()});
      std::vector<std::string> texts;
      for (std::size_t i = next; i < next + taken.size(); ++i) {
        for (std::string& text : textsOf(target, payloads[i])) texts.push_back(std::move(text));
      }
      next += taken.size();
      if (taken.size() == 1) continue;  // alone: the route's own message
      std::string body = bodyOf(taken);
      std::string text = checkedText(target, body);
      std::string count = std::to_string(texts.size()) + " alerts";
      if (target.service == Service::feishu) {
        EXPECT_EQ(alerts_test::parsed(body)["card"]["header"]["title"]["content"], count);
      } else {
        EXPECT_NE(text.substr(0, text.find('\n')).find(count), std::string::npos) << text;
      }
      expectEachOnceInOrder(text, texts);
    }
    // The robots with room for more than a few lines merged them all.
    if (target.service == Service::dingtalk || target.service == Service::feishu) {
      EXPECT_EQ(takenFrom(waiting).size(), waiting.size());
    }
  }
}

TEST(PacedWebhooks, AMergedMessageHoldsWhatFitsTheServicesLimitAndNoWebhookIsCut) {
  // Webhooks of one long alert each: the pacer fills a message to the limit, and the body made
  // of them stays within it with every text whole.
  std::string longText;
  for (int i = 0; i < 12; ++i) longText += "用量 \\\"95%\\\" on /var/lib/\\u0001 ";
  std::vector<std::string> payloads;
  for (int i = 0; i < 80; ++i) {
    payloads.push_back(R"({"status":"firing","alerts":[{"status":"firing","labels":)"
                       R"({"alertname":"Disk)" +
                       std::to_string(i) + R"("},"annotations":{"description":")" + longText +
                       R"("}}]})");
  }
  for (const Target& target : kAllTargets) {
    SCOPED_TRACE(alerts_test::nameOf(target));
    std::vector<PacedWebhookPtr> waiting;
    for (const std::string& payload : payloads) waiting.push_back(made(target, payload).alert);
    std::vector<PacedWebhookPtr> taken = takenFrom(waiting);
    ASSERT_GT(taken.size(), 1u);
    ASSERT_LT(taken.size(), waiting.size());
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      for (std::string& text : textsOf(target, payloads[i])) texts.push_back(std::move(text));
    }
    std::string text = checkedText(target, bodyOf(taken));
    expectEachOnceInOrder(text, texts);
    EXPECT_EQ(text.find(textsOf(target, payloads[taken.size()]).front()), std::string::npos);
  }
}

TEST(PacedWebhooks, AWebhookThatCannotMergeWholeGoesAlone) {
  // Its sender left alerts out (only its own rendering counts them), or its alerts fill more
  // than a message.
  std::string many = R"({"status":"firing","alerts":[)";
  for (int i = 0; i < 400; ++i) {
    many += std::string(i ? "," : "") + R"({"status":"firing","labels":{"alertname":"A)" +
            std::to_string(i) + R"(","instance":"some-rather-long-host-name-)" + std::to_string(i) +
            R"(:9100"}})";
  }
  many += "]}";
  for (const Target& target : kAllTargets) {
    for (const std::string& payload : {fixture("alertmanager_truncated.json"), many}) {
      PacedWebhookPtr alert = made(target, payload).alert;
      EXPECT_GT(alert->mergedSize() + kCountLineBytes, alert->messageLimit())
          << alerts_test::nameOf(target) << " " << payload.substr(0, 80);
    }
  }
}

TEST(PacedWebhooks, AWaitingWebhookCountsTheMessageItKeepsAndTheTextsItWouldMerge) {
  // What the bounds on waiting bytes count: a webhook keeps its own rendered message to go alone,
  // and, when it can merge, its alerts' texts besides.
  for (const Target& target : kAllTargets) {
    SCOPED_TRACE(alerts_test::nameOf(target));
    Made mergeable = made(target, fixture("alertmanager_firing.json"));
    ASSERT_LE(mergeable.alert->mergedSize(), mergeable.alert->messageLimit());
    EXPECT_EQ(mergeable.alert->heldBytes(),
              mergeable.unpaced.size() + mergeable.alert->mergedSize());
    Made alone = made(target, fixture("alertmanager_truncated.json"));
    ASSERT_GT(alone.alert->mergedSize(), alone.alert->messageLimit());
    EXPECT_EQ(alone.alert->heldBytes(), alone.unpaced.size());
  }
}

TEST(PacedWebhooks, WebhooksMergeOnlyWhenTheirMessagesDifferInTextAlone) {
  const Target dingtalk = kAllTargets[0];
  const std::string firing = fixture("alertmanager_firing.json");
  const std::string resolved = fixture("alertmanager_resolved.json");
  PacedWebhookPtr plain = made(dingtalk, firing).alert;
  const struct {
    const char* what;
    PacedWebhookPtr other;
    bool merges;
  } cases[] = {
      {"another group, resolved", made(dingtalk, resolved).alert, true},
      {"another secret", made(dingtalk, firing, "", "", "SEC1").alert, false},
      {"mentions", made(dingtalk, firing, "13800000000").alert, false},
      {"a template", made(dingtalk, firing, "", "brief").alert, false},
      {"another robot's route", made(kAllTargets[1], firing).alert, false},
      {"the application's other recipients", made(kAllTargets[4], firing).alert, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain->mergeKey() == c.other->mergeKey(), c.merges) << c.what;
  }
  // The robot is the robot, whichever route reaches it: its budget is one.
  EXPECT_EQ(plain->robot(), made(dingtalk, firing, "", "", "SEC1").alert->robot());
  EXPECT_EQ(plain->robot(), (*pacedDingding(DingdingSlice{"robot", "hi", ""}, 0))->robot());
  EXPECT_NE(plain->robot(), made(dingtalk, firing, "", "", "", "another").alert->robot());
}

TEST(PacedWebhooks, TemplatedWebhooksMergeTheirTemplatesTexts) {
  for (const Target& target : kAllTargets) {
    SCOPED_TRACE(alerts_test::nameOf(target));
    std::vector<PacedWebhookPtr> alerts = {
        made(target, fixture("alertmanager_firing.json"), "", "brief").alert,
        made(target, hostilePayload(3), "", "brief").alert};
    std::string text = checkedText(target, bodyOf(alerts));
    expectEachOnceInOrder(text, {"HighCPU: CPU above 90% on db-1\nHighCPU: CPU above 90% on web-1",
                                 "Quote\"Back\\slash3: line1"});
  }
}

}  // namespace
}  // namespace chat
