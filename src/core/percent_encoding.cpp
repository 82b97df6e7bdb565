/*
 * Converts between raw bytes and their "%XX" form. The caller's predicate decides which bytes the
 * encoder leaves alone, and isUnreserved has the signature to serve as one; the decoder takes hex
 * digits of either case and gives up at the first fault.
 */
#include "core/percent_encoding.hpp"

namespace core {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool isUnreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

std::string percentEncode(std::string_view text, bool (*keep)(unsigned char byte)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Runs of kept bytes go over in one piece: most texts need no escape at all.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7F too.
    auto byte = static_cast<unsigned char>(text[i]);
    if (keep(byte)) continue;
    out.append(text, kept, i - kept);
    char escape[] = {'%', kHex[byte >> 4], kHex[byte & 0xF]};
    out.append(escape, sizeof escape);
    kept = i + 1;
  }
  // The run after the last escape: "a b" with the space refused has given "a%20" by now, and "b"
  // is added here.
  out.append(text, kept, text.size() - kept);
  return out;
}

std::optional<std::string> percentDecode(std::string_view text, bool (*allowed)(char byte)) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      if (allowed != nullptr && !allowed(text[i])) return std::nullopt;
      out += text[i];
      continue;
    }
    // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 fails.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace core
