/*
 * Checks the way from raw SMTP reply bytes to a verdict on the reply, one stage at a time and
 * without a socket. A buffer cuts arriving bytes into lines, a parser splits a line into code,
 * continuation flag and text, an assembler joins lines into one reply, and a last check compares
 * its code with an accepted range. The buffer and the assembler keep state between calls, so the
 * tests start a fresh one for each independent sequence. Errors are compared by their full text.
 */
#include "mail/smtp_reply.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "mail/smtp_limits.hpp"

namespace mail {
namespace {

struct LineCase {
  std::string_view line;
  std::string error;  // empty when the line parses
  int code = 0;
  bool more = false;
  std::string_view text;
};

TEST(ParseReplyLine, SplitsOrRejectsEachLine) {
  // The shape is checked before the code: the fourth byte must be a space or a hyphen, so "25 ok",
  // with "o" there, is short rather than a bad code. The code must then be three digits and at
  // least 100. Empty text is fine after the separator, but "250" without one is not.
  const LineCase cases[] = {
      {"250 ok", "", 250, false, "ok"},
      {"250-mail.example greets you", "", 250, true, "mail.example greets you"},
      {"354 ", "", 354, false, ""},
      {"100 lowest", "", 100, false, "lowest"},
      {"999 highest", "", 999, false, "highest"},
      {"250", "short response: 250", 0, false, ""},
      {"", "short response: ", 0, false, ""},
      {"250_x", "short response: 250_x", 0, false, ""},
      {"25 ok", "short response: 25 ok", 0, false, ""},
      {"099 low", "invalid response code: 099 low", 0, false, ""},
      {"2x0 ok", "invalid response code: 2x0 ok", 0, false, ""},
      {"+25 ok", "invalid response code: +25 ok", 0, false, ""},
      {"abc-x", "invalid response code: abc-x", 0, false, ""},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    core::Expected<ReplyLine> parsed = parseReplyLine(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ(parsed->code, c.code);
    EXPECT_EQ(parsed->more, c.more);
    EXPECT_EQ(parsed->text, c.text);
  }
}

TEST(ReplyAssembler, JoinsContinuationLinesWithLineFeeds) {
  ReplyAssembler reply;
  ASSERT_TRUE(reply.add("250-mail.example"));
  EXPECT_FALSE(reply.complete());
  ASSERT_TRUE(reply.add("250-8BITMIME"));
  ASSERT_TRUE(reply.add("250 AUTH PLAIN LOGIN"));
  ASSERT_TRUE(reply.complete());
  EXPECT_EQ(reply.reply().code, 250);
  EXPECT_EQ(reply.reply().text, "mail.example\n8BITMIME\nAUTH PLAIN LOGIN");
}

TEST(ReplyAssembler, RejectsBrokenContinuations) {
  ReplyAssembler otherCode;
  ASSERT_TRUE(otherCode.add("250-first"));
  // Well formed by itself, but refused because its code differs from the 250 that opened the
  // reply.
  core::Status mismatch = otherCode.add("251 second");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text, "invalid response code: 251 second");

  ReplyAssembler shortLine;
  ASSERT_TRUE(shortLine.add("250-first"));
  core::Status broken = shortLine.add("25");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text, "short response: 25");
}

TEST(ReplyAssembler, BoundsTheLineCount) {
  ReplyAssembler longest;
  // Starts at 1 to leave room for the closing line: with the limit at 100, 99 continuations and
  // the last line just fit.
  for (std::size_t i = 1; i < kMaxReplyLines; ++i) ASSERT_TRUE(longest.add("250-x"));
  ASSERT_TRUE(longest.add("250 last"));
  EXPECT_TRUE(longest.complete());

  ReplyAssembler endless;
  for (std::size_t i = 0; i < kMaxReplyLines; ++i) ASSERT_TRUE(endless.add("250-x"));
  core::Status refused = endless.add("250-x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "smtp: reply has more than 100 lines");
}

// Feeds pieces one after the other, taking every line as soon as it is whole; the lines, then
// the error if one came.
std::vector<std::string> linesOf(ReplyLineBuffer& buffer,
                                 const std::vector<std::string_view>& pieces) {
  std::vector<std::string> lines;
  for (std::string_view piece : pieces) {
    EXPECT_LE(piece.size(), buffer.room());
    buffer.append(piece);
    // An empty optional means no whole line is there yet; a filled one holds either a line or the
    // error for an overlong one, after which reading stops.
    while (std::optional<core::Expected<std::string>> line = buffer.next()) {
      if (!*line) {
        lines.push_back("error: " + line->error().text);
        return lines;
      }
      lines.push_back(**line);
    }
  }
  return lines;
}

TEST(ReplyLineBuffer, CutsLinesHoweverTheBytesArrive) {
  using Lines = std::vector<std::string>;
  // A bare line feed ends a line as well. Just one carriage return directly before it is removed,
  // so "250 a\rb\r\r\n" keeps its inner one and the first of the last two.
  const std::pair<std::vector<std::string_view>, Lines> cases[] = {
      {{"250 ok\r\n"}, {"250 ok"}},
      {{"250-a\r\n250-b\n250 c\r\n"}, {"250-a", "250-b", "250 c"}},
      {{"2", "50 o", "k\r", "\n"}, {"250 ok"}},
      {{"250 ok"}, {}},
      {{"\n\r\n"}, {"", ""}},
      {{"250 a\rb\r\r\n"}, {"250 a\rb\r"}},
  };
  for (const auto& [pieces, lines] : cases) {
    ReplyLineBuffer buffer;
    EXPECT_EQ(linesOf(buffer, pieces), lines);
  }
}

TEST(ReplyLineBuffer, BoundsALineLineEndIncluded) {
  ReplyLineBuffer longest(8);
  EXPECT_EQ(linesOf(longest, {"250 abc\n", "250 ab\r\n"}),
            (std::vector<std::string>{"250 abc", "250 ab"}));

  ReplyLineBuffer overlong(8);
  // The eighth byte fills the buffer with no line end in sight, so the error comes then and the
  // final "\n" is never appended.
  EXPECT_EQ(linesOf(overlong, {"250 ", "abcd", "\n"}),
            (std::vector<std::string>{"error: smtp: reply line longer than 8 bytes"}));

  // The bound is never passed while the line is still coming.
  ReplyLineBuffer filling(8);
  filling.append("250 a\n25");
  EXPECT_EQ(filling.room(), 0u);
  ASSERT_TRUE(filling.next());
  // Taking "250 a\n" frees its six bytes; the two of "25" still count against the bound.
  EXPECT_EQ(filling.room(), 6u);
  filling.append("0-0123");
  EXPECT_EQ(filling.room(), 0u);
  std::optional<core::Expected<std::string>> cut = filling.next();
  ASSERT_TRUE(cut && !*cut);
  EXPECT_EQ(cut->error().text, "smtp: reply line longer than 8 bytes");
}

TEST(ReplyLineBuffer, ForgetsWhatWasNotTakenWhenCleared) {
  ReplyLineBuffer buffer;
  buffer.append("220 go ahead\r\n250 injected\r\n");
  ASSERT_TRUE(buffer.next());
  // Without this, the second line would be taken as the answer to a later command.
  buffer.clear();
  EXPECT_FALSE(buffer.next());
  EXPECT_EQ(linesOf(buffer, {"250 real\r\n"}), std::vector<std::string>{"250 real"});
}

TEST(ExpectCode, FormatsAnUnexpectedReplyAsCodeAndText) {
  EXPECT_TRUE(expectCode({250, "ok"}, 250));
  // Both ends of the range are accepted: 259 passes here and 260 fails below, where the empty text
  // still leaves the space after the code.
  EXPECT_TRUE(expectCode({259, "ok"}, 250, 259));
  core::Status refused = expectCode({550, "no such user\nreally"}, 250, 259);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "550 no such user\nreally");
  EXPECT_EQ(expectCode({260, ""}, 250, 259).error().text, "260 ");
}

}  // namespace
}  // namespace mail
