#pragma once

#include <string>
#include <string_view>

namespace core {

// A caller's text made safe to quote in an error text that ends up in a log line: a line feed,
// carriage return or tab becomes "\n", "\r" or "\t", any other control byte and DEL "\xNN"
// (upper-case hex); every other byte, backslash included, stays as it is.
std::string escapeControls(std::string_view text);

}  // namespace core
