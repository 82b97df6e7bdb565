#pragma once

#include <algorithm>
#include <string_view>

namespace core {

// Whether two texts are equal when ASCII letters are compared without regard to case, as HTTP
// tokens and setting values are; other bytes must be equal.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace core
