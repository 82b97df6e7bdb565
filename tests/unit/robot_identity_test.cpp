// Robots as the pacer tells them apart: two identities that differ anywhere, in the service, in
// where one part ends, in the case of a digit, are two robots.
#include "chat/robot_identity.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace chat {
namespace {

struct Identity {
  alerts::Service service;
  std::vector<std::string> parts;
};

core::Expected<Robot> robotOf(const Identity& identity) {
  switch (identity.parts.size()) {
    case 1:
      return chat::robotOf(identity.service, {identity.parts[0]});
    default:
      return chat::robotOf(identity.service, {identity.parts[0], identity.parts[1]});
  }
}

TEST(RobotIdentity, DifferentIdentitiesAreDifferentRobots) {
  const std::string token(64, 'a');
  const std::string longHex(200, 'b');
  const Identity identities[] = {
      {alerts::Service::dingtalk, {"ab"}},
      {alerts::Service::wechatRobot, {"ab"}},  // another service
      {alerts::Service::feishu, {"ab"}},
      {alerts::Service::dingtalk, {"AB"}},  // the case of its digits
      {alerts::Service::dingtalk, {"abc"}},
      {alerts::Service::dingtalk, {std::string("\xab", 1)}},  // the byte the digits spell
      {alerts::Service::dingtalk, {std::string("\x80\xab", 2)}},
      {alerts::Service::dingtalk, {token}},
      {alerts::Service::dingtalk, {token + "0"}},
      {alerts::Service::dingtalk, {token + "00"}},
      {alerts::Service::dingtalk, {longHex}},
      {alerts::Service::dingtalk, {longHex + "bb"}},
      {alerts::Service::dingtalk, {""}},
      {alerts::Service::wechatApp, {"ab", "c"}},  // where a part ends
      {alerts::Service::wechatApp, {"a", "bc"}},
      {alerts::Service::wechatApp, {"abc", ""}},
      {alerts::Service::wechatApp, {"abc"}},
  };
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < std::size(identities); ++i) {
    core::Expected<Robot> robot = robotOf(identities[i]);
    ASSERT_TRUE(robot) << i;
    std::string digest(robot->digest.begin(), robot->digest.end());
    auto [at, added] = seen.emplace(digest, i);
    EXPECT_TRUE(added) << i << " is " << at->second;
    // The same identity is the same robot every time.
    EXPECT_EQ(*robotOf(identities[i]), *robot) << i;
  }
}

}  // namespace
}  // namespace chat
