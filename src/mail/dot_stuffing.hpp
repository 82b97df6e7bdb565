#pragma once

#include <string>
#include <string_view>

namespace mail {

// The bytes sent after DATA: every bare LF made CR LF, a "." doubled at the start of each line
// and after a lone CR, which itself is left as it is, and the end mark ".\r\n", after a line
// end of its own when the message does not already end with one.
std::string dotStuff(std::string_view message);

}  // namespace mail
