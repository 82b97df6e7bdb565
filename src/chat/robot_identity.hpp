#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "chat/robot_limits.hpp"
#include "core/expected.hpp"

namespace chat {

// A robot as the pacer knows it: its service and the SHA-256 of what identifies it there, never
// the credential itself.
struct Robot {
  alerts::Service service;
  std::array<unsigned char, 32> digest;

  std::uint64_t hash() const;
  // "DingTalk robot 3fa9c2e1": the service and the first eight hex digits of the digest, enough
  // to tell robots apart in a log without naming their credentials.
  std::string label() const;

  bool operator==(const Robot&) const = default;
};

// The robot identified by these parts (hashed so that no two services or lists of parts meet):
// the DingTalk access token, the WeChat Work robot key, the Feishu hook id, the WeChat Work corp
// ID and agent ID.
core::Expected<Robot> robotOf(alerts::Service service,
                              std::initializer_list<std::string_view> parts);

// The Feishu hook id: the last path segment of a webhook URL (what follows ".../hook/").
std::string_view feishuHookId(std::string_view webhook);

}  // namespace chat
