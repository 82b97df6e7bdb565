/*
 * Checks, repairs and joins texts that are to stand between the quotes of a JSON string.
 * escapeLength is the shared judge of backslashes: the check rejects a text where it finds no
 * valid escape, and the repair doubles that backslash instead. mergedText does neither, so texts
 * must have been through asJsonStringContent or be known to be valid.
 */
#include "chat/merged_text.hpp"

#include <cctype>

namespace chat {
namespace {

// Four characters, the JSON escapes of two newlines and not the newlines themselves;
// kSeparatorBytes in the header must match this length.
constexpr std::string_view kBreak = "\\n\\n";

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Length of the valid escape that starts at text[i] (a backslash), or 0 when it is none.
std::size_t escapeLength(std::string_view text, std::size_t i) {
  if (i + 1 >= text.size()) return 0;
  switch (text[i + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u':
      return i + 5 < text.size() && isHex(text[i + 2]) && isHex(text[i + 3]) &&
                     isHex(text[i + 4]) && isHex(text[i + 5])
                 ? 6
                 : 0;
    default:
      return 0;
  }
}

}  // namespace

bool isJsonStringContent(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and pass for
    // control characters.
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') continue;
    std::size_t escape = escapeLength(text, i);
    if (escape == 0) return false;
    // The loop's own ++i takes the last step. Skipping the whole escape keeps the second backslash
    // of `\\` from being read as the start of another one.
    i += escape - 1;
  }
  return true;
}

std::string asJsonStringContent(std::string_view text) {
  if (isJsonStringContent(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      // A valid escape stays what the caller meant; a stray backslash is shown as one.
      std::size_t escape = escapeLength(text, i);
      if (escape == 0) {
        out += "\\\\";
      } else {
        out.append(text, i, escape);
        i += escape - 1;
      }
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::string mergedText(std::span<const std::string_view> texts) {
  // Texts "a" and "b" give `2 alerts\n\na\n\nb`; an empty span gives `0 alerts`.
  std::string out = std::to_string(texts.size()) + " alerts";
  for (std::string_view text : texts) {
    out += kBreak;
    out += text;
  }
  return out;
}

}  // namespace chat
