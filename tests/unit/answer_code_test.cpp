#include "chat/answer_code.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using alerts::Service;
using core::metrics::ChatCode;

TEST(ChatCodeOf, TopLevelErrcodeOrFeishuCode) {
  const struct {
    std::string answer;
    ChatCode expected;
  } cases[] = {
      {R"({"errcode":0,"errmsg":"ok"})", ChatCode::zero},
      {R"({"errcode":40014,"errmsg":"invalid access_token"})", ChatCode::other},
      {R"({"errcode":-1})", ChatCode::other},
      {R"({"ErrCode":310000})", ChatCode::other},
      {R"({"code":0,"msg":"success","data":{}})", ChatCode::zero},
      {R"({"code":19021,"msg":"sign match fail"})", ChatCode::other},
      {R"({"StatusCode":0,"StatusMessage":"success","code":0})", ChatCode::zero},
      {R"({"errcode":0,"code":5})", ChatCode::zero},  // errcode first
      // No code: nested, null, of another kind, or no JSON object at all.
      {R"({"data":{"errcode":0}})", ChatCode::none},
      {R"({"errcode":null})", ChatCode::none},
      {R"({"errcode":"0"})", ChatCode::none},
      {R"({"errcode":0.0})", ChatCode::none},
      {R"({"StatusCode":0,"StatusMessage":"success"})", ChatCode::none},
      {"<html><body>502 Bad Gateway</body></html>", ChatCode::none},
      {R"({"errcode":0})"
       "\n"
       "{}",
       ChatCode::none},
      {"", ChatCode::none},
  };
  for (const auto& c : cases) EXPECT_EQ(chat::chatCodeOf(c.answer), c.expected) << c.answer;
}

TEST(RefusesForRateLimit, OnlyTheServicesOwnCodeOrHttp429) {
  const struct {
    Service service;
    unsigned status;
    std::string answer;
    bool refused;
  } cases[] = {
      {Service::dingtalk, 200, R"({"errcode":130101,"errmsg":"send too fast"})", true},
      {Service::dingtalk, 200, R"({"errmsg":"send too fast","errcode":130101})", true},
      {Service::wechatRobot, 200, R"({"errcode":45009,"errmsg":"api freq out of limit"})", true},
      {Service::wechatApp, 200, R"({"errcode":45009})", true},
      {Service::feishu, 200, R"({"code":11232,"msg":"frequency limited"})", true},
      {Service::feishu, 400, R"({"code":9499,"msg":"Bad Request"})", true},
      {Service::feishu, 429, "", true},
      {Service::dingtalk, 200, R"({"errcode":0,"errmsg":"ok"})", false},
      // The code's digits elsewhere than in the code.
      {Service::dingtalk, 200, R"({"errcode":0,"errmsg":"not 130101"})", false},
      {Service::dingtalk, 200, R"({"errcode":1301010})", false},
      {Service::dingtalk, 200, R"({"data":{"errcode":130101},"errcode":0})", false},
      {Service::feishu, 200, R"({"code":94990})", false},
      // Another service's code.
      {Service::dingtalk, 200, R"({"errcode":45009})", false},
      {Service::feishu, 200, R"({"errcode":130101})", false},
      {Service::dingtalk, 200, "130101", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chat::refusesForRateLimit(c.service, net::HttpAnswer{c.status, c.answer}), c.refused)
        << c.status << " " << c.answer;
  }
}

}  // namespace
