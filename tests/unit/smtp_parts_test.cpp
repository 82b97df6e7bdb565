// The small pieces the SMTP client is built from: base64, address splitting, the addresses a
// command may carry, and where credentials may be sent.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "mail/host_port.hpp"
#include "mail/plain_auth.hpp"
#include "mail/smtp_client.hpp"

namespace mail {
namespace {

using namespace std::string_view_literals;

TEST(Base64, EncodesWithPadding) {
  // The last input ends in a NUL, so it needs the sv suffix: a view of the plain literal would
  // stop there and hold two bytes. Bytes ff fe 00 split into the six-bit values 63, 63, 56 and 0,
  // hence "//4A".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\x00"sv, "//4A"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(core::base64Encode(bytes), text);
    core::Expected<std::string> decoded = core::base64Decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, DecodingNamesTheFirstBadByte) {
  // Offsets count from zero. A lone pad is blamed at the pad itself (byte 2 of "Zg="), text that
  // ends too early at its length ("Zm9" gives 3), and nothing may follow complete padding, so the
  // second "Zg==" fails at its first byte, 4.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9v!", "invalid base64 data at input byte 4"},
      {"Zg=", "invalid base64 data at input byte 2"},
      {"Zm9", "invalid base64 data at input byte 3"},
      {"Z===", "invalid base64 data at input byte 1"},
      {"Zg==Zg==", "invalid base64 data at input byte 4"},
      {"Zg=a", "invalid base64 data at input byte 3"},
  };
  for (const auto& [text, error] : cases) {
    core::Expected<std::string> decoded = core::base64Decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().text, error) << text;
  }
  // Line breaks inside the text are skipped, not treated as bad bytes. Only success is checked
  // here, not the decoded bytes.
  ASSERT_TRUE(core::base64Decode("Zm9v\r\nYg=="));
}

TEST(PlainAuth, InitialResponseStartsWithTheEmptyIdentity) {
  // The message is identity, NUL, user, NUL, password, so an empty identity still leaves the
  // leading NUL: ten bytes, hence the padding. With "admin" in front it is fifteen bytes and needs
  // none.
  EXPECT_EQ(plainInitialResponse({"", "user", "pass", "h"}), "AHVzZXIAcGFzcw==");
  EXPECT_EQ(plainInitialResponse({"admin", "user", "pass", "h"}), "YWRtaW4AdXNlcgBwYXNz");
}

TEST(PlainAuth, CredentialsGoOnlyOverTlsOrToThisMachineAndOnlyToTheirHost) {
  struct Case {
    std::string_view serverName;
    bool tls;
    std::string_view boundHost;
    std::string_view error;
  };
  const Case cases[] = {
      {"localhost", false, "localhost", ""},
      {"127.0.0.1", false, "127.0.0.1", ""},
      {"::1", false, "::1", ""},
      {"mail.example", true, "mail.example", ""},
      {"127.0.0.2", false, "127.0.0.2", "unencrypted connection"},
      {"LOCALHOST", false, "LOCALHOST", "unencrypted connection"},
      {"mail.example", false, "other.example", "unencrypted connection"},
      {"mail.example", true, "other.example", "wrong host name"},
      {"localhost", false, "127.0.0.1", "wrong host name"},
      // An IPv6 address is bracketed in "host:port" and bare as a server name.
      {"::1", false, "[::1]", ""},
      {"::1", true, "[::1]", ""},
      {"2001:db8::25", true, "[2001:db8::25]", ""},
      {"::1", false, "::1", ""},
      {"::2", true, "[::1]", "wrong host name"},
      {"::1", true, "[::1", "wrong host name"},
      {"::1", true, "[[::1]]", "wrong host name"},
      {"mail.example", true, "[mail.example]", "wrong host name"},
      {"127.0.0.1", true, "[127.0.0.1]", "wrong host name"},
      {std::string_view("::1\0x", 5), true, std::string_view("[::1\0x]", 7), "wrong host name"},
  };
  for (const Case& c : cases) {
    // Built from the view's full length, so the NUL inside the last case reaches the check instead
    // of cutting the host short.
    PlainAuth auth{"", "user", "pass", std::string(c.boundHost)};
    core::Status allowed = checkAuthTarget(auth, c.serverName, c.tls);
    SCOPED_TRACE(std::string(c.serverName) + " " + std::string(c.boundHost));
    if (c.error.empty()) {
      EXPECT_TRUE(allowed) << allowed.error().text;
    } else {
      ASSERT_FALSE(allowed);
      EXPECT_EQ(allowed.error().text, c.error);
    }
  }
}

TEST(SplitHostPort, AcceptsHostPortAndBracketedIpv6) {
  // Only the shape is examined: host or port may be empty, and the port is not parsed, so the
  // blank in " 25" is kept. Brackets are removed from the returned host.
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"smtp.example:465", "smtp.example", "465"},
      {"127.0.0.1:25", "127.0.0.1", "25"},
      {"[::1]:25", "::1", "25"},
      {":25", "", "25"},
      {"smtp.example:", "smtp.example", ""},
      {"smtp.example: 25", "smtp.example", " 25"},
  };
  for (const auto& [address, host, port] : cases) {
    core::Expected<HostPort> split = splitHostPort(address);
    ASSERT_TRUE(split) << address << ": " << split.error().text;
    EXPECT_EQ(split->host, host);
    EXPECT_EQ(split->port, port);
  }
}

TEST(SplitHostPort, RejectsAmbiguousAddresses) {
  // The message quotes the address with control characters escaped, so a line feed in it cannot
  // begin a new line in a log. A missing port is reported ahead of a stray bracket, as the last
  // case shows.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"smtp.example", "smtp: address \"smtp.example\": missing port"},
      {"::1:25", "smtp: address \"::1:25\": too many colons"},
      {"[::1:25", "smtp: address \"[::1:25\": missing \"]\""},
      {"[::1]x:25", "smtp: address \"[::1]x:25\": text after \"]\""},
      {"a]:25", "smtp: address \"a]:25\": unexpected bracket"},
      {"x\n2024/01/01 00:00:00 forged:25",
       "smtp: address \"x\\n2024/01/01 00:00:00 forged:25\": too many colons"},
      {"a\x1b[2J", "smtp: address \"a\\x1B[2J\": missing port"},
  };
  for (const auto& [address, error] : cases) {
    core::Expected<HostPort> split = splitHostPort(address);
    ASSERT_FALSE(split) << address;
    EXPECT_EQ(split.error().text, error);
  }
}

TEST(CheckAddress, RefusesWhatWouldBreakOutOfTheCommandLine) {
  // Line ends have their own message, which wins when both rules are broken, as in "b@x>\r". Bytes
  // above 0x7f must pass: comparing them as negative chars with the control range would refuse the
  // UTF-8 address. An empty address is accepted too.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ops@example.com", ""},
      {"", ""},
      {"\"john doe\"@example.com", ""},
      {"a@example.com;b@example.com", ""},
      {"\xe8\xbf\x90\xe7\xbb\xb4@example.com", ""},
      {"b@x\r\nRSET", "smtp: A line must not contain CR or LF"},
      {"b@x\n", "smtp: A line must not contain CR or LF"},
      {"b@x>\r", "smtp: A line must not contain CR or LF"},
      {"b@x> NOTIFY=NEVER", "smtp: an address must not contain \"<\", \">\" or control characters"},
      {"<b@x", "smtp: an address must not contain \"<\", \">\" or control characters"},
      {"b@x\t", "smtp: an address must not contain \"<\", \">\" or control characters"},
      {std::string_view("b@x\0", 4),
       "smtp: an address must not contain \"<\", \">\" or control characters"},
      {"b@x\x7f", "smtp: an address must not contain \"<\", \">\" or control characters"},
  };
  for (const auto& [address, error] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(address)));
    core::Status checked = checkAddress(address);
    if (error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text, error);
    }
  }
}

}  // namespace
}  // namespace mail
