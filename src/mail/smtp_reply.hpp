#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "mail/smtp_limits.hpp"

namespace mail {

// Cuts what a server sends, in whatever pieces it arrives, into lines of at most maxLineBytes,
// line end included. It never holds more than maxLineBytes.
class ReplyLineBuffer {
 public:
  explicit ReplyLineBuffer(std::size_t maxLineBytes = kMaxReplyLineBytes)
      : maxLineBytes_(maxLineBytes) {}

  // How many bytes append may take now; more than none whenever next() has given nothing.
  std::size_t room() const { return maxLineBytes_ - held_.size(); }
  // Takes bytes as they arrived; read no more than room(), as any further bytes are dropped.
  void append(std::string_view bytes);
  // The next line, without its LF or CR LF; nothing until one has arrived whole; an error once
  // maxLineBytes are held without a line end.
  std::optional<core::Expected<std::string>> next();
  // Forgets what has arrived but not been taken as a line.
  void clear() { held_.clear(); }

 private:
  std::size_t maxLineBytes_;
  std::string held_;
};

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
