/*
 * Replaces the characters of a text that markdown would act on, percent-encodes link targets, and
 * cuts text to a byte limit. inlineText and blockText share appendInline, which works on single
 * characters; blockText splits the value and treats the start of each line before calling it.
 * Bytes of 0x80 and above are left alone there, so UTF-8 sequences stay whole.
 */
#include "alerts/text_safety.hpp"

#include <algorithm>
#include <array>

namespace alerts {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// The full-width form (U+FF01 to U+FF5E) of a printable ASCII character.
std::string fullWidth(char c) {
  // Holds for 0x21 to 0x7E only, which the callers' character sets keep to. '<' (0x3C) gives
  // U+FF1C, the bytes EF BC 9C, so one byte becomes three.
  unsigned code = 0xFF01 + (static_cast<unsigned char>(c) - 0x21);
  return {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
          static_cast<char>(0x80 | (code & 0x3F))};
}

constexpr bool opensMarkup(char c) {
  return c == '<' || c == '>' || c == '[' || c == ']' || c == '`';
}

bool startsBlock(char c) {
  return std::string_view("#>-+*=|~").find(c) != std::string_view::npos;
}

constexpr bool isControl(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

void appendInline(std::string& out, std::string_view value, Flavour flavour) {
  bool markdown = flavour != Flavour::plain;
  std::size_t run = 0;  // the start of the bytes still to copy as they are
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!isControl(value[i]) && !(markdown && opensMarkup(value[i]))) continue;
    // Copies the untouched run before the replaced character; the append after the loop adds what
    // follows the last one.
    out.append(value, run, i - run);
    if (isControl(value[i])) {
      out += ' ';
    } else {
      out += fullWidth(value[i]);
    }
    run = i + 1;
  }
  out.append(value, run);
}

// Bytes safeLink percent-encodes anywhere: what ends a link target or opens markup.
constexpr std::array<bool, 256> kLinkEncoded = [] {
  std::array<bool, 256> table{};
  for (int byte = 0; byte < 256; ++byte) table[byte] = byte <= 0x20 || byte >= 0x7F;
  for (char c : std::string_view("\"'<>\\^`{|}()")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

}  // namespace

std::string_view lineBreak(Flavour flavour) {
  return flavour == Flavour::dingtalk ? "\n\n" : "\n";
}

std::string inlineText(std::string_view value, Flavour flavour) {
  std::string out;
  out.reserve(value.size());
  appendInline(out, value, flavour);
  return out;
}

std::string blockText(std::string_view value, Flavour flavour) {
  std::string out;
  out.reserve(value.size());
  std::size_t pos = 0;
  // With <= the loop also sees the empty line after a final newline, which is dropped below. On
  // the last line end is value.size(), so pos steps past it and the loop ends.
  while (pos <= value.size()) {
    std::size_t end = std::min(value.find('\n', pos), value.size());
    std::string_view line = value.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (flavour != Flavour::plain) {
      std::size_t first = line.find_first_not_of(" \t\r");
      line = first == std::string_view::npos ? std::string_view() : line.substr(first);
    }
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      // A break goes only between kept lines, so the result neither starts nor ends with one. The
      // test above also means that line is not empty, which front() needs.
      if (!out.empty()) out += lineBreak(flavour);
      if (flavour != Flavour::plain && startsBlock(line.front())) {
        out += fullWidth(line.front());
        line.remove_prefix(1);
      }
      appendInline(out, line, flavour);
    }
    pos = end + 1;
  }
  return out;
}

std::string safeLink(std::string_view url) {
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); };
  auto hasScheme = [&](std::string_view scheme) {
    return url.size() > scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(),
                                                    [&](char a, char b) { return a == lower(b); });
  };
  if (!hasScheme("http://") && !hasScheme("https://")) return {};
  // Brackets stay in the authority, where they hold an IPv6 address.
  std::size_t authorityStart = url.find("//") + 2;
  std::size_t pathStart = std::min(url.find_first_of("/?#", authorityStart), url.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size() + 16);
  std::size_t run = 0;
  for (std::size_t i = 0; i < url.size(); ++i) {
    auto byte = static_cast<unsigned char>(url[i]);
    bool bracket = url[i] == '[' || url[i] == ']';
    // '%' is not in the table, so escapes already in the url are kept and not encoded twice.
    if (!kLinkEncoded[byte] && !(bracket && i >= pathStart)) continue;
    out.append(url, run, i - run);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
    run = i + 1;
  }
  out.append(url, run);
  return out;
}

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[end] is the first byte cut off, in range because the text is longer than maxBytes. For
  // the bytes 61 C3 A9 and maxBytes 2 it is A9, a continuation byte, so end moves back to 1 and
  // "a" is left.
  std::size_t end = maxBytes;
  // Back off continuation bytes to the start of the sequence the cut would split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string shortened(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  // Under three bytes there is no room for the ellipsis, and the subtraction below would wrap
  // around.
  if (maxBytes < kEllipsis.size()) return std::string(utf8Prefix(text, maxBytes));
  std::string out(utf8Prefix(text, maxBytes - kEllipsis.size()));
  out += kEllipsis;
  return out;
}

}  // namespace alerts
