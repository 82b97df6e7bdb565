/*
 * Turns the bytes of an SMTP server into checked replies. The buffer cuts them into lines, each
 * line is parsed into a code, a continuation mark and a text, and the assembler joins texts until
 * a line without the mark completes the reply. A parsed text is a view into the line it came from,
 * so that line must stay alive while the text is used.
 */
#include "mail/smtp_reply.hpp"

#include <cstdio>

namespace mail {

void ReplyLineBuffer::append(std::string_view bytes) {
  held_.append(bytes.substr(0, room()));
}

std::optional<core::Expected<std::string>> ReplyLineBuffer::next() {
  std::size_t lineEnd = held_.find('\n');
  if (lineEnd == std::string::npos) {
    // A full buffer is an error rather than a reason to wait: room() is then 0, so no line end
    // could ever be added.
    if (held_.size() < maxLineBytes_) return std::nullopt;
    return core::Error{"smtp: reply line longer than " + std::to_string(maxLineBytes_) + " bytes"};
  }
  std::string line = held_.substr(0, lineEnd);
  held_.erase(0, lineEnd + 1);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

core::Expected<ReplyLine> parseReplyLine(std::string_view line) {
  if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) {
    return core::Error{"short response: " + std::string(line)};
  }
  int code = 0;
  for (char digit : line.substr(0, 3)) {
    if (digit < '0' || digit > '9')
      return core::Error{"invalid response code: " + std::string(line)};
    code = code * 10 + (digit - '0');
  }
  // Three digits cannot exceed 999, so only the lower bound needs a test: "099 x" gives 99 and is
  // refused.
  if (code < 100) return core::Error{"invalid response code: " + std::string(line)};
  return ReplyLine{code, line[3] == '-', line.substr(4)};
}

core::Status ReplyAssembler::add(std::string_view line) {
  if (++lines_ > kMaxReplyLines) {
    return core::Error{"smtp: reply has more than " + std::to_string(kMaxReplyLines) + " lines"};
  }
  core::Expected<ReplyLine> parsed = parseReplyLine(line);
  if (!parsed) return parsed.error();
  if (lines_ == 1) {
    reply_.code = parsed->code;
  } else if (parsed->code != reply_.code) {
    return core::Error{"invalid response code: " + std::string(line)};
  } else {
    reply_.text += '\n';
  }
  reply_.text += parsed->text;
  complete_ = !parsed->more;
  return {};
}

core::Status expectCode(const Reply& reply, int low, int high) {
  if (reply.code >= low && reply.code <= high) return {};
  char code[16];
  std::snprintf(code, sizeof code, "%03d ", reply.code);
  return core::Error{code + reply.text};
}

}  // namespace mail
