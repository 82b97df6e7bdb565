/*
 * Checks, reads and writes JSON text directly on its bytes, without building a tree. Reading takes
 * two stages: the syntax check walks the whole input once, and the skipping and decoding functions
 * then rely on its verdict and leave out most bounds and format tests, so they must not run on
 * unchecked input. Both stages share the search for the end of a plain ASCII run, which carries
 * them quickly through string contents. Invalid UTF-8 passes the check and is replaced only when a
 * string is decoded.
 */
#include "core/json_text.hpp"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace core::json {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string describeByte(unsigned char c) {
  char text[16];
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) {
    std::snprintf(text, sizeof text, "'%c'", c);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02X", c);
  }
  return text;
}

Error unexpectedEnd() {
  return Error{"unexpected end of JSON input"};
}

// A position at or past the end turns into the end-of-input error, so callers need not test for
// that first.
Error invalidAt(std::string_view input, std::size_t pos, std::string_view context) {
  if (pos >= input.size()) return unexpectedEnd();
  return Error{"invalid character " + describeByte(static_cast<unsigned char>(input[pos])) + " " +
               std::string(context) + " at offset " + std::to_string(pos)};
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Within a string: neither its end, an escape, a control byte nor a byte of a multi-byte sequence.
bool isPlainAscii(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte >= 0x20 && byte < 0x80 && c != '"' && c != '\\';
}

// The high bit of each of the eight bytes that is not plain ASCII (the usual word-at-a-time tests:
// a byte below a bound, a byte equal to a value). A borrow flags only bytes above a flagged one,
// so the lowest flag is exact.
std::uint64_t nonPlainBytes(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  // The subtraction sets a byte's high bit when it is below the bound; "& ~w" discards bytes that
  // had that bit already, which the final "| word" flags instead. The XOR turns a matching byte
  // into zero, the one value below 1: 0x22 ^ 0x22 = 0, and 0 - 1 sets the high bit.
  auto below = [](std::uint64_t w, std::uint64_t bound) { return (w - kOnes * bound) & ~w; };
  std::uint64_t control = below(word, 0x20);
  std::uint64_t quote = below(word ^ (kOnes * '"'), 1);
  std::uint64_t backslash = below(word ^ (kOnes * '\\'), 1);
  return (control | quote | backslash | word) & kHighBits;
}

// Where the run of plain ASCII bytes from `pos` ends: eight bytes at a time, for the text of an
// alert is mostly such a run.
std::size_t endOfPlainRun(std::string_view text, std::size_t pos) {
  while (pos + sizeof(std::uint64_t) <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, sizeof word);
    if (std::uint64_t flags = nonPlainBytes(word)) {
      // On a little-endian machine the first byte of the text is the lowest of the word. If the
      // third byte is the first one flagged, the lowest set bit is 23, and 23 / 8 = 2 is its
      // offset.
      int bit = std::endian::native == std::endian::little ? std::countr_zero(flags)
                                                           : std::countl_zero(flags);
      return pos + static_cast<std::size_t>(bit) / 8;
    }
    pos += sizeof word;
  }
  while (pos < text.size() && isPlainAscii(text[pos])) ++pos;
  return pos;
}

// A syntax check over the whole input that keeps its own stack, so nesting depth costs heap
// bytes, not call frames.
class SyntaxChecker {
 public:
  explicit SyntaxChecker(std::string_view input) : in_(input) {}

  // Alternates between reading a value and dealing with what follows it. For {"a":[1,2]}, value()
  // opens both containers and reads 1, afterValue() steps over the comma, value() reads 2, and
  // afterValue() closes both. The stack is then empty, which means the top-level value is
  // complete.
  Status run() {
    pos_ = skipWhiteSpace(in_, 0);
    while (true) {
      if (Status s = value(); !s) return s;
      if (Status s = afterValue(); !s) return s;
      if (containers_.empty()) break;
    }
    pos_ = skipWhiteSpace(in_, pos_);
    if (pos_ != in_.size()) return invalidAt(in_, pos_, "after top-level value");
    return {};
  }

 private:
  // Scans one scalar, or opens a container and stops where its first value is expected.
  Status value() {
    while (true) {
      if (pos_ >= in_.size()) return unexpectedEnd();
      switch (in_[pos_]) {
        case '{':
          ++pos_;
          pos_ = skipWhiteSpace(in_, pos_);
          // An empty object is handled before the push, because once on the stack it would have to
          // hold a member.
          if (pos_ < in_.size() && in_[pos_] == '}') {
            ++pos_;
            return {};
          }
          containers_.push_back('{');
          if (Status s = memberKey(); !s) return s;
          continue;
        case '[':
          ++pos_;
          pos_ = skipWhiteSpace(in_, pos_);
          if (pos_ < in_.size() && in_[pos_] == ']') {
            ++pos_;
            return {};
          }
          // Going round again reads the first element, so "[[[" adds three bytes to the stack and
          // no calls.
          containers_.push_back('[');
          continue;
        case '"':
          return string();
        case 't':
          return literal("true");
        case 'f':
          return literal("false");
        case 'n':
          return literal("null");
        default:
          if (in_[pos_] == '-' || isDigit(in_[pos_])) return number();
          return invalidAt(in_, pos_, "looking for beginning of value");
      }
    }
  }

  // After a complete value: closes finished containers, and stops where the next value of an
  // open container is expected (or at the end of the top-level value).
  Status afterValue() {
    while (!containers_.empty()) {
      pos_ = skipWhiteSpace(in_, pos_);
      if (pos_ >= in_.size()) return unexpectedEnd();
      char open = containers_.back();
      char close = open == '{' ? '}' : ']';
      if (in_[pos_] == close) {
        ++pos_;
        containers_.pop_back();
        continue;
      }
      if (in_[pos_] != ',') {
        return invalidAt(in_, pos_,
                         open == '{' ? "after object key:value pair" : "after array element");
      }
      // A comma commits to another value. In "[1,]" the next value() meets "]" and fails; in an
      // object memberKey() fails on "}" in the same way.
      pos_ = skipWhiteSpace(in_, pos_ + 1);
      return open == '{' ? memberKey() : Status{};
    }
    return {};
  }

  // Consumes the key, the colon and the white space around it, leaving pos_ where the member's
  // value must start.
  Status memberKey() {
    if (pos_ >= in_.size()) return unexpectedEnd();
    if (in_[pos_] != '"') return invalidAt(in_, pos_, "looking for beginning of object key string");
    if (Status s = string(); !s) return s;
    pos_ = skipWhiteSpace(in_, pos_);
    if (pos_ >= in_.size()) return unexpectedEnd();
    if (in_[pos_] != ':') return invalidAt(in_, pos_, "after object key");
    pos_ = skipWhiteSpace(in_, pos_ + 1);
    return {};
  }

  Status string() {
    ++pos_;
    while ((pos_ = endOfPlainRun(in_, pos_)) < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return invalidAt(in_, pos_, "in string literal");
      // What is left here is a byte of 0x80 or above, accepted without looking at its neighbours.
      if (c != '\\') {
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= in_.size()) return unexpectedEnd();
      char e = in_[pos_];
      if (e == 'u') {
        for (int i = 1; i <= 4; ++i) {
          if (pos_ + i >= in_.size()) return unexpectedEnd();
          if (!isHexDigit(in_[pos_ + i]))
            return invalidAt(in_, pos_ + i, "in \\u hexadecimal character escape");
        }
        // pos_ is at the "u": five steps pass it and its four digits. Whether surrogates pair up
        // is left to decodeString().
        pos_ += 5;
      } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
        ++pos_;
      } else {
        return invalidAt(in_, pos_, "in string escape code");
      }
    }
    return unexpectedEnd();
  }

  // Does not look at what follows the word: in "nullx" the four letters pass, and the "x" is then
  // refused as a character after the value.
  Status literal(std::string_view word) {
    for (std::size_t i = 0; i < word.size(); ++i, ++pos_) {
      if (pos_ >= in_.size()) return unexpectedEnd();
      if (in_[pos_] != word[i]) {
        return invalidAt(in_, pos_, "in literal " + std::string(word));
      }
    }
    return {};
  }

  // Requires at least one digit, so "1." and "1e" fail.
  Status digits(std::string_view context) {
    if (pos_ >= in_.size()) return unexpectedEnd();
    if (!isDigit(in_[pos_])) return invalidAt(in_, pos_, context);
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    return {};
  }

  Status number() {
    if (in_[pos_] == '-') ++pos_;
    // A leading zero stands alone: "01" ends as a number after the 0, and the 1 is refused by
    // whoever looks at what follows the value.
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (Status s = digits("in numeric literal"); !s) {
      return s;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (Status s = digits("after decimal point in numeric literal"); !s) return s;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (Status s = digits("in exponent of numeric literal"); !s) return s;
    }
    return {};
  }

  // A view: the text must outlive the checker.
  std::string_view in_;
  std::size_t pos_ = 0;
  std::string containers_;  // the open ones; short nesting needs no allocation
};

// The lead byte carries the length and the top bits, each later byte six more. 0xE9 takes the
// second branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9. Surrogates must be replaced before the call,
// for they would be encoded like any other value.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::uint32_t hexValue(std::string_view input, std::size_t pos) {
  std::uint32_t value = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    char c = input[i];
    // "| 0x20" turns upper-case letters into lower case, so "A" and "a" both give 10. Other
    // characters would give nonsense; the four digits must have been checked.
    value = value * 16 + static_cast<std::uint32_t>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

bool isHighSurrogate(std::uint32_t cp) {
  return cp >= 0xD800 && cp <= 0xDBFF;
}
bool isLowSurrogate(std::uint32_t cp) {
  return cp >= 0xDC00 && cp <= 0xDFFF;
}

char simpleEscape(char e) {
  switch (e) {
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return e;  // '"', '\\' and '/' stand for themselves
  }
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

Status checkSyntax(std::string_view input) {
  return SyntaxChecker(input).run();
}

std::size_t validUtf8Length(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto inRange = [&](std::size_t i, unsigned lo, unsigned hi) {
    return i < text.size() && byte(i) >= lo && byte(i) <= hi;
  };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to 0.
  if (lead >= 0xC2 && lead <= 0xDF) return inRange(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    // The second byte's range is narrowed at the edges: after 0xE0 to exclude overlong forms,
    // after 0xED to exclude surrogates. Below, 0xF0 is narrowed for overlong forms and 0xF4 to end
    // at U+10FFFF.
    unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = lead == 0xED ? 0x9F : 0xBF;
    return inRange(1, lo, hi) && inRange(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
    return inRange(1, lo, hi) && inRange(2, 0x80, 0xBF) && inRange(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::size_t skipWhiteSpace(std::string_view input, std::size_t pos) {
  while (pos < input.size() && isWhiteSpace(input[pos])) ++pos;
  return pos;
}

// Counts open brackets and stops when none is left, which for a scalar is after one round. Strings
// are passed over whole, so brackets inside them do not count.
std::size_t skipValue(std::string_view input, std::size_t pos) {
  std::size_t depth = 0;
  do {
    char c = input[pos];
    if (c == '"') {
      // A backslash is skipped together with the character after it, so an escaped quote does not
      // end the string.
      ++pos;
      while (input[pos = endOfPlainRun(input, pos)] != '"') pos += input[pos] == '\\' ? 2 : 1;
      ++pos;
    } else if (c == '{' || c == '[') {
      ++depth;
      ++pos;
    } else if (c == '}' || c == ']') {
      --depth;
      ++pos;
    } else if (c == ',' || c == ':' || isWhiteSpace(c)) {
      ++pos;
    } else {
      // A number or literal has no end mark of its own; it runs to the next delimiter or, at top
      // level, to the end of the input.
      while (pos < input.size() &&
             std::string_view(",:}] \t\r\n").find(input[pos]) == std::string_view::npos)
        ++pos;
    }
  } while (depth > 0);
  return pos;
}

std::size_t decodeString(std::string_view input, std::size_t pos, std::string& out) {
  out.clear();
  ++pos;
  while (input[pos] != '"') {
    unsigned char c = static_cast<unsigned char>(input[pos]);
    if (c == '\\') {
      char e = input[pos + 1];
      if (e != 'u') {
        out += simpleEscape(e);
        pos += 2;
        continue;
      }
      std::uint32_t cp = hexValue(input, pos + 2);
      pos += 6;
      if (isHighSurrogate(cp) && input.substr(pos, 2) == "\\u" &&
          isLowSurrogate(hexValue(input, pos + 2))) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (hexValue(input, pos + 2) - 0xDC00);
        pos += 6;
      } else if (isHighSurrogate(cp) || isLowSurrogate(cp)) {
        cp = 0xFFFD;
      }
      appendUtf8(out, cp);
      continue;
    }
    if (isPlainAscii(input[pos])) {  // a run of them, copied at once
      std::size_t end = endOfPlainRun(input, pos + 1);
      out.append(input.data() + pos, end - pos);
      pos = end;
      continue;
    }
    // Control bytes were ruled out by the syntax check, so this byte is 0x80 or above. On failure
    // only one byte is passed, so a valid sequence right behind it is still kept.
    std::size_t length = validUtf8Length(input.substr(pos));
    if (length == 0) {
      out += kReplacement;
      ++pos;
    } else {
      out.append(input, pos, length);
      pos += length;
    }
  }
  return pos + 1;
}

}  // namespace core::json
