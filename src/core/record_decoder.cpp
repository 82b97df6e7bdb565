/*
 * Fills the fields of a record from a JSON object in one pass over the text. decodeFields checks
 * the syntax, then walks the members, matches each key to a slot and hands the value's range to
 * storeValue, which checks the kind and writes through the slot's pointer. The first field that
 * fails ends the walk, and fields stored before it keep their new values.
 */
#include "core/record_decoder.hpp"

#include <charconv>

#include "core/json_text.hpp"

namespace core {
namespace {

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Whether a decoded key equals an ASCII field key without regard to case. Besides ASCII
// letters, U+017F (long s) folds to "s" and U+212A (Kelvin sign) to "k".
bool equalIgnoringCase(std::string_view key, std::string_view fieldKey) {
  // Counts bytes of the key, which can run ahead of the field key: U+017F takes two bytes for one
  // "s", U+212A three for one "k".
  std::size_t k = 0;
  for (char want : fieldKey) {
    if (k >= key.size()) return false;
    char lower = asciiLower(want);
    if (asciiLower(key[k]) == lower) {
      k += 1;
    } else if (lower == 's' && key.substr(k, 2) == "\xC5\xBF") {
      k += 2;
    } else if (lower == 'k' && key.substr(k, 3) == "\xE2\x84\xAA") {
      k += 3;
    } else {
      return false;
    }
  }
  return k == key.size();
}

const FieldSlot* findSlot(std::span<const FieldSlot> slots, std::string_view key) {
  for (const FieldSlot& slot : slots) {
    if (slot.key == key) return &slot;
  }
  // A second pass, so that an exact match further down the table beats an inexact one above it.
  for (const FieldSlot& slot : slots) {
    if (equalIgnoringCase(key, slot.key)) return &slot;
  }
  return nullptr;
}

// The first character is enough to tell the kind, because the syntax has been checked before.
std::string_view kindOfValue(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

Error wrongKind(const FieldSlot& slot, std::string_view what, std::size_t pos) {
  return Error{"cannot decode " + std::string(what) + " into " + (slot.text ? "text" : "integer") +
               " field \"" + std::string(slot.key) + "\" at offset " + std::to_string(pos)};
}

Expected<std::int64_t> parseInteger(const FieldSlot& slot, std::string_view literal,
                                    std::size_t pos) {
  // Judged by spelling, not by value: "1.0" and "1e3" are refused although they are whole numbers.
  if (literal.find_first_of(".eE") != std::string_view::npos) {
    return wrongKind(slot, "number " + std::string(literal), pos);
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // 9223372036854775807 still fits; one more makes from_chars report an error.
  if (ec != std::errc() || end != literal.data() + literal.size()) {
    return Error{"number " + std::string(literal) + " is out of range for integer field \"" +
                 std::string(slot.key) + "\" at offset " + std::to_string(pos)};
  }
  return value;
}

// Stores the value at pos into the slot; null leaves the field as it was.
Status storeValue(std::string_view json, std::size_t pos, std::size_t end, const FieldSlot& slot) {
  char first = json[pos];
  if (first == 'n') return {};
  if (slot.text) {
    if (first != '"') return wrongKind(slot, kindOfValue(first), pos);
    json::decodeString(json, pos, *slot.text);
    return {};
  }
  if (first != '-' && (first < '0' || first > '9')) return wrongKind(slot, kindOfValue(first), pos);
  Expected<std::int64_t> value = parseInteger(slot, json.substr(pos, end - pos), pos);
  if (!value) return value.error();
  *slot.integer = *value;
  return {};
}

}  // namespace

Status decodeFields(std::string_view json, std::span<const FieldSlot> slots) {
  // Must come first: the code below indexes the text without testing for its end and relies on
  // quotes, colons and braces being in place.
  if (Status syntax = json::checkSyntax(json); !syntax) return syntax;
  std::size_t pos = json::skipWhiteSpace(json, 0);
  if (json[pos] == 'n') return {};
  if (json[pos] != '{') {
    return Error{"cannot decode " + std::string(kindOfValue(json[pos])) +
                 " into a request record at offset " + std::to_string(pos) +
                 ": an object is expected"};
  }
  std::string key;
  pos = json::skipWhiteSpace(json, pos + 1);
  while (json[pos] != '}') {
    pos = json::decodeString(json, pos, key);
    pos = json::skipWhiteSpace(json, pos);
    pos = json::skipWhiteSpace(json, pos + 1);  // past ':'
    // Found before the key is looked up, so that a member without a slot is stepped over whole,
    // nested objects included.
    std::size_t end = json::skipValue(json, pos);
    if (const FieldSlot* slot = findSlot(slots, key)) {
      if (Status stored = storeValue(json, pos, end, *slot); !stored) return stored;
    }
    pos = json::skipWhiteSpace(json, end);
    // Without a comma, pos is at the closing brace, which ends the loop.
    if (json[pos] == ',') pos = json::skipWhiteSpace(json, pos + 1);
  }
  return {};
}

}  // namespace core
