/*
 * Escapes text for JSON string literals and measures the result without building it. One walk,
 * escape(), serves both appendJsonString and jsonEscapedSize through their callbacks, so the size
 * counted matches the bytes written.
 */
#include "alerts/json_string.hpp"

#include <array>

#include "core/json_text.hpp"

namespace alerts {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// ASCII bytes that stand for themselves inside a JSON string.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> table{};
  // Bytes from 0x80 up stay false, which sends them to the UTF-8 check in escape().
  for (int byte = 0x20; byte < 0x80; ++byte) table[byte] = byte != '"' && byte != '\\';
  return table;
}();

// Walks `text` once and hands each piece of its escaped form to `emit`.
template <class Emit>
void escape(std::string_view text, Emit&& emit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto byte = static_cast<unsigned char>(text[pos]);
    if (kPlain[byte]) {
      std::size_t end = pos + 1;
      while (end < text.size() && kPlain[static_cast<unsigned char>(text[end])]) ++end;
      // A run of plain bytes goes out as one piece to spare a call per byte.
      emit(text.substr(pos, end - pos));
      pos = end;
      continue;
    }
    switch (byte) {
      case '"':
        emit("\\\"");
        break;
      case '\\':
        emit("\\\\");
        break;
      case '\n':
        emit("\\n");
        break;
      case '\r':
        emit("\\r");
        break;
      case '\t':
        emit("\\t");
        break;
      default:
        if (byte < 0x20) {
          const char code[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
          emit(std::string_view(code, sizeof code));
          break;
        }
        // A valid sequence is passed on whole and skips the ++pos below; otherwise one byte
        // becomes the three of U+FFFD and the walk resumes at the next.
        if (std::size_t length = core::json::validUtf8Length(text.substr(pos)); length > 0) {
          emit(text.substr(pos, length));
          pos += length;
          continue;
        }
        emit(kReplacement);
    }
    ++pos;
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  escape(text, [&](std::string_view piece) { out += piece; });
  out += '"';
}

std::string jsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJsonString(out, text);
  return out;
}

std::size_t jsonEscapedSize(std::string_view text) {
  std::size_t size = 0;
  escape(text, [&](std::string_view piece) { size += piece.size(); });
  return size;
}

}  // namespace alerts
