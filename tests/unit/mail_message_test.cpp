/*
 * Compares the plain and TLS forms of one sample mail byte for byte, then checks the random choice
 * of header order by counting many draws.
 */
#include "mail/mail_message.hpp"

#include <gtest/gtest.h>

#include <array>

namespace mail {
namespace {

const MailSlice kMail{
    "smtp.example",       "465", "alerts@example.com", "secret", "a@example.com;b@example.com",
    "<b>disk full</b>\n."};

constexpr std::string_view kSubjectBytes =
    "TARNOVA\xe7\x9b\x91\xe6\x8e\xa7\xe7\xb3\xbb\xe7\xbb\x9f\xe5\x91\x8a\xe8\xad\xa6";

TEST(MailMessage, SubjectIsRawUtf8) {
  EXPECT_EQ(kAlertSubject, kSubjectBytes);
  // Seven ASCII letters and six characters of three bytes each: 7 + 18 = 25.
  EXPECT_EQ(kAlertSubject.size(), 25u);
}

TEST(MailMessage, PlainMessageIsExact) {
  EXPECT_EQ(plainMessage(kMail),
            "From:<alerts@example.com>\r\nTo:a@example.com;b@example.com\r\n"
            "Subject: " +
                std::string(kSubjectBytes) + "\r\n\r\n<b>disk full</b>\n.\r\n");
}

TEST(MailMessage, TlsMessageRotatesItsHeaderLines) {
  const std::string from = "From:<alerts@example.com>\r\n";
  const std::string to = "To:a@example.com;b@example.com\r\n";
  const std::string subject = "Subject:" + std::string(kSubjectBytes) + "\r\n";
  const std::string type = "Content-Type:text/html;charset=UTF-8\r\n";
  const std::string body = "\r\n<b>disk full</b>\n.";
  // The second argument is the index of the line that comes first: 2 gives subject, type, from,
  // to. The blank line and body stay last in each order.
  EXPECT_EQ(tlsMessage(kMail, 0), from + to + subject + type + body);
  EXPECT_EQ(tlsMessage(kMail, 1), to + subject + type + from + body);
  EXPECT_EQ(tlsMessage(kMail, 2), subject + type + from + to + body);
  EXPECT_EQ(tlsMessage(kMail, 3), type + from + to + subject + body);
}

// Five mails in eight keep the order; each rotation comes up in one of eight. The bounds are
// seven standard deviations wide, so a correct draw does not fail them.
TEST(MailMessage, HeaderRotationFollowsItsOdds) {
  constexpr int kDraws = 8000;
  std::array<int, 4> counts{};
  for (int i = 0; i < kDraws; ++i) {
    int start = randomHeaderRotation();
    // The range is asserted before start is used as an index into counts.
    ASSERT_GE(start, 0);
    ASSERT_LE(start, 3);
    ++counts[static_cast<std::size_t>(start)];
  }
  // The variance is 8000 * 5/8 * 3/8 = 1875, a deviation of about 43; for odds of 1/8 it is 875,
  // about 30.
  EXPECT_NEAR(counts[0], 5000, 300);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_NEAR(counts[i], 1000, 210) << "rotation " << i;
}

}  // namespace
}  // namespace mail
