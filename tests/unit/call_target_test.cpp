#include "net/call_target.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace net {
namespace {

TEST(CallTarget, CarriesTheRequestsHostAndCredentials) {
  struct Case {
    const char* url;
    const char* authority;
    const char* authorization;
    const char* key;
  } const cases[] = {
      {"https://Hooks.Example/robot/send?access_token=T", "Hooks.Example", "",
       "https://hooks.example:443"},
      {"http://user:p%40ss@127.0.0.1:8080/hook", "127.0.0.1:8080", "Basic dXNlcjpwQHNz",
       "http://127.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    core::Expected<CallTarget> target = callTargetOf(*parseUrlTarget(c.url));
    ASSERT_TRUE(target) << c.url;
    EXPECT_EQ(target->authority, c.authority) << c.url;
    EXPECT_EQ(target->authorization, c.authorization) << c.url;
    EXPECT_EQ(target->approach.key(), c.key) << c.url;
  }
}

std::shared_ptr<const CallTarget> targetOf(const std::string& url) {
  return std::make_shared<const CallTarget>(*callTargetOf(*parseUrlTarget(url)));
}

TEST(RecentCallTargets, FindsOnlyTheSameUrlAndForgetsTheLeastRecentlyKept) {
  RecentCallTargets recent;
  auto url = [](int robot) {
    return "https://chat.example/robot/send?access_token=" + std::to_string(robot);
  };
  std::shared_ptr<const CallTarget> first = targetOf(url(0));
  recent.keep(url(0), first);
  EXPECT_EQ(recent.find(url(0)), first);
  EXPECT_EQ(recent.find(url(0) + "0"), nullptr);  // another robot's token
  EXPECT_EQ(recent.find(url(1)), nullptr);

  for (int robot = 1; robot <= static_cast<int>(RecentCallTargets::kKept); ++robot) {
    recent.keep(url(robot), targetOf(url(robot)));
  }
  EXPECT_EQ(recent.find(url(0)), nullptr);
  EXPECT_NE(recent.find(url(1)), nullptr);
  EXPECT_EQ(first->approach.target().requestTarget, "/robot/send?access_token=0");  // still held

  std::string longUrl = url(1) + std::string(RecentCallTargets::kMaxUrlBytes, 'x');
  recent.keep(longUrl, targetOf(longUrl));
  EXPECT_EQ(recent.find(longUrl), nullptr);
  EXPECT_NE(recent.find(url(2)), nullptr);  // nothing was forgotten for it
}

}  // namespace
}  // namespace net
