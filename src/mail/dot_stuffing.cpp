#include "mail/dot_stuffing.hpp"

namespace mail {

std::string dotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 16 + 5);
  // Some servers take a bare CR for a line end: a "." after one is doubled too, so that no
  // server can read an end mark inside the message.
  bool atLineStart = true;
  char previous = '\0';
  for (char c : message) {
    if (atLineStart && c == '.') out += '.';
    atLineStart = c == '\n' || c == '\r';
    if (c == '\n' && previous != '\r') out += '\r';
    out += c;
    previous = c;
  }
  if (previous != '\n') out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace mail
