#pragma once

#include <string>
#include <string_view>

#include "core/expected.hpp"

namespace mail {

// A whole server reply: its code and the texts of its lines joined with "\n".
struct Reply {
  int code = 0;
  std::string text;
};

// One reply line: "250-text" (more lines follow) or "250 text" (the last).
struct ReplyLine {
  int code = 0;
  bool more = false;
  std::string_view text;
};

// Fails with "short response: " or "invalid response code: " followed by the line.
core::Expected<ReplyLine> parseReplyLine(std::string_view line);

// Collects the lines of one reply as they are read.
class ReplyAssembler {
 public:
  // Takes the next line (without its line end). A malformed line, a continuation line with
  // another code, or more than kMaxReplyLines lines end the reply with an error.
  core::Status add(std::string_view line);
  bool complete() const { return complete_; }
  const Reply& reply() const { return reply_; }

 private:
  Reply reply_;
  std::size_t lines_ = 0;
  bool complete_ = false;
};

// Nothing when low <= code <= high, else the reply as the error "%03d %s".
core::Status expectCode(const Reply& reply, int low, int high);
inline core::Status expectCode(const Reply& reply, int code) {
  return expectCode(reply, code, code);
}

}  // namespace mail
