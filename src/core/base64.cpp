/*
 * Converts bytes to base64 text and back, one group of three bytes or four characters at a time,
 * through a 24-bit number. The decoding table is built at compile time from the encoding alphabet,
 * so the two directions cannot drift apart. Decoding is strict about padding and reports the
 * position of the fault.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

namespace core {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  // -1 marks bytes outside the alphabet; digits are 0 to 63.
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr std::array<std::int8_t, 256> kDecodeTable = makeDecodeTable();

core::Error invalidAt(std::size_t position) {
  return core::Error{"invalid base64 data at input byte " + std::to_string(position)};
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      group = group << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
    }
    // n bytes fill n + 1 digits. "M" is 0x4D, the group 0x4D0000, its digits 19 and 16: "TQ==".
    for (std::size_t j = 0; j < 4; ++j) {
      out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 0x3f] : '=';
    }
  }
  return out;
}

Expected<std::string> base64Decode(std::string_view text) {
  std::string out;
  std::uint32_t group = 0;
  std::size_t digits = 0;   // of the current group
  std::size_t padding = 0;  // "=" seen in the current group
  std::size_t lastPosition = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    lastPosition = i;
    if (c == '=') {
      // One digit holds only 6 bits, too few for a byte.
      if (digits < 2) return invalidAt(i);
      ++padding;
    } else {
      std::int8_t value = kDecodeTable[static_cast<unsigned char>(c)];
      if (value < 0 || padding > 0) return invalidAt(i);
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    if (++digits < 4) continue;
    // Moves the digits to where the encoder had them: "TQ==" gives 0x4D0, shifted by 12 to
    // 0x4D0000, and one byte is written.
    group <<= 6 * padding;
    for (std::size_t j = 0; j < 3 - padding; ++j) out += static_cast<char>(group >> (16 - 8 * j));
    if (padding > 0) {
      // Padding ends the data: anything after it is an error.
      for (std::size_t k = i + 1; k < text.size(); ++k) {
        if (text[k] != '\r' && text[k] != '\n') return invalidAt(k);
      }
      return out;
    }
    group = 0;
    digits = 0;
  }
  // The input ended within a group: "TQ" and "TQ=" both report byte 2.
  if (digits != 0) return invalidAt(lastPosition + (padding == 0 ? 1 : 0));
  return out;
}

}  // namespace core
