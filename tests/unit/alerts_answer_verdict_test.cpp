/*
 * Passes an HTTP status and an answer body through chat::answerCodeOf and alerts::verdictOf, as a
 * pair, and checks whether the alert counts as delivered, worth a retry or refused. The service is
 * part of each case because the same code can be a rate limit for one service and a refusal for
 * another.
 */
#include <gtest/gtest.h>

#include "alerts/answer_verdict.hpp"
#include "chat/answer_code.hpp"

namespace {

using alerts::Service;
using alerts::Verdict;

// Status and code count together. A 200 delivers only with a code of 0 in the body; an empty or
// unreadable body is refused. A code of 0 does not help a bad status: with 500 the verdict is
// retry, with 404 refused. A 429 is retried even without a body, and Feishu's 9499 although it
// comes with a 400.
TEST(VerdictOf, DeliveredRetryOrRefused) {
  const struct {
    Service service;
    unsigned status;
    const char* answer;
    Verdict verdict;
  } cases[] = {
      {Service::dingtalk, 200, R"({"errcode":0,"errmsg":"ok"})", Verdict::delivered},
      {Service::feishu, 200, R"({"code":0,"msg":"success","data":{}})", Verdict::delivered},
      {Service::wechatApp, 200, R"({"errcode":0,"errmsg":"ok","msgid":"x"})", Verdict::delivered},
      // Rate limits: worth another try.
      {Service::dingtalk, 200, R"({"errcode":130101,"errmsg":"send too fast"})", Verdict::retry},
      {Service::wechatRobot, 200, R"({"errcode":45009,"errmsg":"api freq out of limit"})",
       Verdict::retry},
      {Service::wechatApp, 200, R"({"errcode":45009})", Verdict::retry},
      {Service::feishu, 200, R"({"code":11232,"msg":"frequency limited"})", Verdict::retry},
      {Service::feishu, 400, R"({"code":9499,"msg":"Bad Request"})", Verdict::retry},
      {Service::dingtalk, 429, "", Verdict::retry},
      // The service's own failure.
      {Service::dingtalk, 502, "<html>Bad Gateway</html>", Verdict::retry},
      {Service::feishu, 500, R"({"code":0})", Verdict::retry},
      // Another service's rate-limit code is that service's business only.
      {Service::dingtalk, 200, R"({"errcode":45009})", Verdict::refused},
      {Service::wechatRobot, 200, R"({"errcode":130101})", Verdict::refused},
      // Refused for good: wrong token, bad signature, keyword filter, anything unknown.
      {Service::dingtalk, 200, R"({"errcode":310000,"errmsg":"keywords not in content"})",
       Verdict::refused},
      {Service::wechatRobot, 200, R"({"errcode":93000,"errmsg":"invalid webhook url"})",
       Verdict::refused},
      {Service::feishu, 200, R"({"code":19021,"msg":"sign match fail"})", Verdict::refused},
      {Service::wechatApp, 200, R"({"errcode":-1,"errmsg":"system busy"})", Verdict::refused},
      {Service::dingtalk, 200, "not json", Verdict::refused},
      {Service::dingtalk, 200, "", Verdict::refused},
      {Service::dingtalk, 404, R"({"errcode":0})", Verdict::refused},
      {Service::dingtalk, 302, "", Verdict::refused},
  };
  for (const auto& c : cases) {
    // answerCodeOf is not told the service, so it has to find the code under either name,
    // "errcode" or "code".
    EXPECT_EQ(alerts::verdictOf(c.service, c.status, chat::answerCodeOf(c.answer)), c.verdict)
        << c.status << " " << c.answer;
  }
}

}  // namespace
