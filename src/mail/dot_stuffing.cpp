#include "mail/dot_stuffing.hpp"

namespace mail {

std::string dotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 16 + 5);
  bool atLineStart = true;
  char previous = '\0';
  for (char c : message) {
    if (atLineStart && c == '.') out += '.';
    atLineStart = c == '\n';
    if (c == '\n' && previous != '\r') out += '\r';
    out += c;
    previous = c;
  }
  if (message.empty() || !atLineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace mail
