// Robots as the pacer tells them apart: two identities that differ anywhere, in the service, in
// where one part ends, in the case of a digit, are two robots.
#include "chat/robot_identity.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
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

std::string sha256(const std::string& bytes) {
  unsigned char digest[32];
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// What a lone part is hashed as, decoded one digit at a time: the bytes its lowercase hex
// digits spell behind a byte with the high bit set, or else the service's byte, the part's
// 8-byte length and its bytes.
std::string hashedBytes(alerts::Service service, const std::string& part) {
  const auto value = [](char c) { return c >= 'a' ? c - 'a' + 10 : c - '0'; };
  bool hex = !part.empty() && part.size() % 2 == 0 && part.size() <= 128 &&
             part.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (hex) {
    std::string bytes(1, static_cast<char>(0x80 | static_cast<unsigned>(service)));
    for (std::size_t i = 0; i < part.size(); i += 2) {
      bytes += static_cast<char>(value(part[i]) << 4 | value(part[i + 1]));
    }
    return bytes;
  }
  std::string bytes(1, static_cast<char>(service));
  std::uint64_t length = part.size();
  bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
  return bytes + part;
}

// Every digit in every place of an eight-digit group, and each byte next to the digits' ranges
// in each place, against the bytes decoded one at a time.
TEST(RobotIdentity, IsTheSha256OfTheTokensBytes) {
  const std::string digits = "0123456789abcdef";
  std::vector<std::string> tokens;
  for (std::size_t shift = 0; shift < digits.size(); ++shift) {
    std::string token;
    for (std::size_t i = 0; i < 64; ++i) token += digits[(i * 7 + shift) % digits.size()];
    tokens.push_back(token);
  }
  for (std::size_t length : {2, 6, 8, 10, 14, 16, 62, 128, 130}) {
    tokens.push_back(tokens[0].substr(0, length % 64) + std::string(length / 64 * 64, 'c'));
  }
  for (std::size_t at = 0; at < 64; ++at) {
    for (char outside : {'/', ':', '`', 'g', 'A', 'F', '\x7f', '\x80', '\xb0', '\xff'}) {
      std::string token = tokens[at % digits.size()];
      token[at] = outside;
      tokens.push_back(token);
    }
  }
  for (const std::string& token : tokens) {
    core::Expected<Robot> robot = chat::robotOf(alerts::Service::dingtalk, {token});
    ASSERT_TRUE(robot) << token;
    EXPECT_EQ(std::string(robot->digest.begin(), robot->digest.end()),
              sha256(hashedBytes(alerts::Service::dingtalk, token)))
        << token;
  }
}

}  // namespace
}  // namespace chat
