#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/expected.hpp"

namespace core {

// One row of a record's field table: the JSON key and the member it fills.
template <class Record>
struct Field {
  std::string_view key;
  std::variant<std::string Record::*, std::int64_t Record::*> member;
};

// A field table row bound to one record instance; exactly one of text and integer is set.
struct FieldSlot {
  std::string_view key;
  std::string* text = nullptr;
  std::int64_t* integer = nullptr;
};

// Decodes one JSON value into the slots. The whole input is checked for JSON syntax first;
// a top-level object fills the slots (exact key first, then the first key equal without regard
// to case; the last non-null value wins), a top-level null fills nothing, anything else fails.
// Text fields take strings only, invalid UTF-8 replaced per byte; integer fields take base-10
// integers within 64 bits. Error texts name what was wrong and where.
Status decodeFields(std::string_view json, std::span<const FieldSlot> slots);

template <class Record>
Expected<Record> decodeRecord(std::string_view json) {
  Record record{};
  std::array<FieldSlot, Record::fields.size()> slots;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const Field<Record>& field = Record::fields[i];
    slots[i].key = field.key;
    if (auto* text = std::get_if<std::string Record::*>(&field.member)) {
      slots[i].text = &(record.*(*text));
    } else {
      slots[i].integer = &(record.*std::get<std::int64_t Record::*>(field.member));
    }
  }
  if (Status status = decodeFields(json, slots); !status) return status.error();
  return record;
}

}  // namespace core
