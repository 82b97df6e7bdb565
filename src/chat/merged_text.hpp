#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// Texts of several alerts joined into one message's text, in the form text takes between the
// quotes of a JSON string.
namespace chat {

// Whether `text` may stand between the quotes of a JSON string as it is: no quote, no control
// character, and every backslash starts a valid escape. The routes' texts arrive this way (the
// caller escaped them for the JSON they go into).
bool isJsonStringContent(std::string_view text);

// `text` as it may stand in a JSON string: unchanged when it already may, else with quotes,
// backslashes and control characters escaped, so one caller's text can never end the string.
std::string asJsonStringContent(std::string_view text);

// "<n> alerts\n\n" then the texts in order, with a blank line between them, as JSON string content.
// The texts must be JSON string content already.
std::string mergedText(std::span<const std::string_view> texts);

// What mergedText spends besides the texts: its count line for up to 99,999 alerts, and one
// separator per text.
inline constexpr std::size_t kCountLineBytes = 20;
inline constexpr std::size_t kSeparatorBytes = 4;

}  // namespace chat
