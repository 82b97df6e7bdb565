#pragma once

#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace core {

// Standard alphabet, padded with "=" to a multiple of four characters.
std::string base64Encode(std::string_view bytes);

// The inverse of base64Encode; line ends between characters are skipped. The error names the
// first offending character's position.
Expected<std::string> base64Decode(std::string_view text);

}  // namespace core
