// Feeds arbitrary server bytes, cut into arbitrary pieces, through the reply line buffer into
// reply assemblers, as a connection does. Checks that every line is the bytes up to its line end,
// that no line passes the line bound and the bound error comes exactly when it is passed, and
// that no reply passes the line-count bound.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "mail/smtp_reply.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // A small bound, so that short inputs reach it.
  std::size_t maxLineBytes = input.ConsumeIntegralInRange<std::size_t>(1, 200);
  mail::ReplyLineBuffer lines(maxLineBytes);
  mail::ReplyAssembler reply;
  std::size_t replyLines = 0;
  std::string sent;       // every byte handed to the buffer
  std::size_t taken = 0;  // of which this many have come out as lines
  while (input.remaining_bytes() > 0) {
    check(lines.room() > 0);
    std::size_t pieceSize = input.ConsumeIntegralInRange<std::size_t>(1, lines.room());
    std::string piece = input.ConsumeBytesAsString(pieceSize);
    sent += piece;
    lines.append(piece);
    check(sent.size() - taken <= maxLineBytes);
    for (;;) {
      std::optional<core::Expected<std::string>> line = lines.next();
      std::size_t lineEnd = sent.find('\n', taken);
      if (!line) {
        check(lineEnd == std::string::npos && sent.size() - taken < maxLineBytes);
        break;
      }
      if (!*line) {
        check(lineEnd == std::string::npos && sent.size() - taken == maxLineBytes);
        return 0;  // the connection is abandoned
      }
      check(lineEnd - taken < maxLineBytes);
      std::string expected = sent.substr(taken, lineEnd - taken);
      if (!expected.empty() && expected.back() == '\r') expected.pop_back();
      check(**line == expected);
      taken = lineEnd + 1;

      ++replyLines;
      if (!reply.add(**line)) return 0;
      check(replyLines <= mail::kMaxReplyLines);
      if (reply.complete()) {
        const mail::Reply& whole = reply.reply();
        check(whole.code >= 100 && whole.code <= 999);
        check(static_cast<std::size_t>(std::count(whole.text.begin(), whole.text.end(), '\n')) ==
              replyLines - 1);
        reply = mail::ReplyAssembler();
        replyLines = 0;
      }
    }
  }
  return 0;
}
