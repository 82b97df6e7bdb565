#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace alerts {

// `text` appended to `out` as a JSON string literal, quotes included: '"', '\' and control
// bytes escaped, each byte of invalid UTF-8 replaced by U+FFFD, so the body stays valid JSON
// whatever the text holds.
void appendJsonString(std::string& out, std::string_view text);

std::string jsonString(std::string_view text);

// The bytes `text` takes inside the literal appendJsonString writes, quotes not counted. Adds
// up over pieces: the size of a concatenation is the sum of the sizes of its pieces.
std::size_t jsonEscapedSize(std::string_view text);

}  // namespace alerts
