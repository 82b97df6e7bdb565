/*
 * Shared helpers for the alert tests: they read fixtures, list the targets to try and take a
 * rendered body apart again. checkedText is the centre: it parses the body, finds the text where
 * that service keeps it and compares the size with that service's limit. Failures are recorded
 * without stopping the test, and an empty value is returned where nothing can be read.
 */
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "alerts/service.hpp"
#include "alerts/time_zone.hpp"

namespace alerts_test {

// Binary mode keeps line endings as they are on disk. A file that cannot be opened fails the test
// by name and gives an empty string.
inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(SENDMSG_FIXTURES) + "/alerts/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Loaded on the first call and then shared, so a reference to it stays valid for the whole run.
// The fixed zone makes the expected times, such as 18:15:14 +08:00, independent of the machine's
// own.
inline const alerts::TimeZone& shanghai() {
  static const alerts::TimeZone zone = *alerts::loadTimeZone("Asia/Shanghai");
  return zone;
}

// The body parsed by a well-kept parser; a test fails on a body that is not JSON.
inline nlohmann::json parsed(const std::string& body) {
  // The last argument turns exceptions off: bad input gives a discarded value, so the body can be
  // shown in the failure.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << body;
  return value;
}

// The message text of a body, where each service has it.
inline std::string textOf(const alerts::Target& target, const nlohmann::json& body) {
  // The keys must be present, as reading a const JSON value by key does not create them. WeChat
  // applications are the one service whose key depends on the text kind.
  switch (target.service) {
    case alerts::Service::dingtalk:
      return body["markdown"]["text"];
    case alerts::Service::wechatRobot:
      return body["markdown"]["content"];
    case alerts::Service::feishu:
      return body["card"]["elements"][0]["content"];
    case alerts::Service::wechatApp:
      return target.kind == alerts::TextKind::text ? body["text"]["content"]
                                                   : body["markdown"]["content"];
  }
  return {};
}

// Checks that the body is valid JSON within the service's limit, and gives its text.
inline std::string checkedText(const alerts::Target& target, const std::string& body) {
  nlohmann::json value = parsed(body);
  // A discarded value has no fields to look up.
  if (value.is_discarded()) return {};
  std::string text = textOf(target, value);
  // What is measured differs: the whole body for DingTalk and Feishu, the text alone for both
  // WeChat services. Sizes are in bytes, so a Chinese character usually counts as 3.
  switch (target.service) {
    case alerts::Service::dingtalk:
      EXPECT_LE(body.size(), alerts::kDingtalkMaxBody);
      break;
    case alerts::Service::wechatRobot:
      EXPECT_LE(text.size(), alerts::kWechatRobotMaxContent);
      break;
    case alerts::Service::feishu:
      // The body is still unsigned here, so room for the signature is added before comparing.
      EXPECT_LE(body.size() + alerts::kFeishuSignatureRoom, alerts::kFeishuMaxBody);
      break;
    case alerts::Service::wechatApp:
      EXPECT_LE(text.size(), alerts::kWechatAppMaxContent);
      break;
  }
  return text;
}

// Sets the service alone; text kind, users and agent keep the defaults of Target.
inline alerts::Target to(alerts::Service service) {
  alerts::Target target;
  target.service = service;
  return target;
}

// Every kind of message the relay sends.
inline const alerts::Target kAllTargets[] = {
    {alerts::Service::dingtalk, alerts::TextKind::markdown, "", 0},
    {alerts::Service::wechatRobot, alerts::TextKind::markdown, "", 0},
    {alerts::Service::feishu, alerts::TextKind::markdown, "", 0},
    {alerts::Service::wechatApp, alerts::TextKind::markdown, "zhangsan,lisi", 1000002},
    {alerts::Service::wechatApp, alerts::TextKind::text, "zhangsan", 1000002},
};

// Labels a target in failure output. The two WeChat application entries of kAllTargets share a
// service, so the text kind tells them apart.
inline std::string nameOf(const alerts::Target& target) {
  switch (target.service) {
    case alerts::Service::dingtalk:
      return "dingtalk";
    case alerts::Service::wechatRobot:
      return "wechat robot";
    case alerts::Service::feishu:
      return "feishu";
    case alerts::Service::wechatApp:
      return target.kind == alerts::TextKind::text ? "wechat app text" : "wechat app markdown";
  }
  return {};
}

}  // namespace alerts_test
