/*
 * Parses a comma-separated list of ids into Mentions and tells phone numbers from other ids. The
 * first bad id, or one too many, ends the parse with an error.
 */
#include "alerts/mentions.hpp"

#include <algorithm>

namespace alerts {
namespace {

bool isIdCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-.@+").find(c) != std::string_view::npos;
}

std::string_view trimmed(std::string_view text) {
  std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

core::Expected<Mentions> parseMentions(std::string_view at) {
  Mentions mentions;
  std::size_t pos = 0;
  while (pos <= at.size()) {
    // Without a further comma `end` is at.size(), so pos then passes the size and the loop ends;
    // "a,,b" yields an empty piece that is skipped.
    std::size_t end = std::min(at.find(',', pos), at.size());
    std::string_view id = trimmed(at.substr(pos, end - pos));
    pos = end + 1;
    if (id.empty()) continue;
    if (id == "all") {
      mentions.everyone = true;
      continue;
    }
    if (id.size() > kMaxMentionLength || !std::all_of(id.begin(), id.end(), isIdCharacter)) {
      return core::Error{"at: an id is longer than " + std::to_string(kMaxMentionLength) +
                         " bytes or holds a character other than letters, digits and \"_-.@+\""};
    }
    // Duplicates are dropped before the count is checked, so with 20 ids kept a repeat of one is
    // still accepted.
    if (std::find(mentions.ids.begin(), mentions.ids.end(), id) != mentions.ids.end()) continue;
    if (mentions.ids.size() == kMaxMentions) {
      return core::Error{"at: more than " + std::to_string(kMaxMentions) + " ids"};
    }
    mentions.ids.emplace_back(id);
  }
  return mentions;
}

bool isPhoneNumber(std::string_view id) {
  if (id.starts_with('+')) id.remove_prefix(1);
  // A dash alone passes the first test, hence the second, which asks for at least one digit.
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '-';
  }) && std::any_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace alerts
