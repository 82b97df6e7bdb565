#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace core::json {

// Checks that the whole input is exactly one JSON value, with only space, tab, CR and LF around
// it. Any byte of 0x20 or above is allowed inside strings, valid UTF-8 or not.
Status checkSyntax(std::string_view input);

// Appends UTF-8 text as a JSON string, quotes included: '"', '\\' and bytes below 0x20
// escaped, every other byte as it is.
void appendString(std::string& out, std::string_view text);

// The following take input that passed checkSyntax, and a position at the start of a value.

bool isWhiteSpace(char c);
std::size_t skipWhiteSpace(std::string_view input, std::size_t pos);

// Position just past the value that starts at pos.
std::size_t skipValue(std::string_view input, std::size_t pos);

// Length of the valid UTF-8 sequence at the start of text (not empty), or 0 when it is not one.
std::size_t validUtf8Length(std::string_view text);

// Decodes the string that starts (at its opening quote) at pos into out, replacing each byte of
// invalid UTF-8 and each unpaired surrogate escape with U+FFFD. Returns the position past it.
std::size_t decodeString(std::string_view input, std::size_t pos, std::string& out);

}  // namespace core::json
