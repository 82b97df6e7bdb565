#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// RFC 3986's unreserved characters: letters, digits, "-", ".", "_" and "~".
bool isUnreserved(unsigned char byte);

// `text` with every byte that `keep` refuses written as "%XX" (upper-case hex).
std::string percentEncode(std::string_view text, bool (*keep)(unsigned char byte));

// `text` with its "%XX" escapes decoded; nothing when an escape is malformed, or when `allowed`
// is given and refuses a byte that stands unescaped.
std::optional<std::string> percentDecode(std::string_view text,
                                         bool (*allowed)(char byte) = nullptr);

}  // namespace core
