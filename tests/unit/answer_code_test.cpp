#include "chat/answer_code.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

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

}  // namespace
