#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace alerts {

// Who a message mentions: everyone, or people by phone number (DingTalk), user id (DingTalk,
// WeChat Work) or open id (Feishu).
struct Mentions {
  bool everyone = false;
  std::vector<std::string> ids;

  bool empty() const { return !everyone && ids.empty(); }
};

inline constexpr std::size_t kMaxMentions = 20;
inline constexpr std::size_t kMaxMentionLength = 64;

// The query's "at": comma-separated ids, "all" for everyone, empty for nobody. An id is letters,
// digits and "_-.@+" (it is written into markup); the error text quotes nothing of the query.
core::Expected<Mentions> parseMentions(std::string_view at);

// A DingTalk id that is a phone number ("13800000000", "+86-13800000000") rather than a user id.
bool isPhoneNumber(std::string_view id);

}  // namespace alerts
