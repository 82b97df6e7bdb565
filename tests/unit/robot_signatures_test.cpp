// The robot signatures against HMAC-SHA256 and Base64 computed by the openssl command.
#include "chat/robot_signatures.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace chat {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Reading each byte as unsigned char keeps the shift within 0 to 15: a UTF-8 byte such as 0xE5
// gives "e5", where a signed char would be negative and index outside the digits.
std::string hex(std::string_view bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// Base64 of HMAC-SHA256 as `openssl dgst` computes it; the key goes in hex and the message
// through a file, so that neither passes through the shell.
std::string opensslHmacBase64(std::string_view key, std::string_view message) {
  // The process id keeps test processes running side by side from overwriting each other's
  // message; within one process the calls run in turn and reuse the name.
  std::string file = testing::TempDir() + "hmac-message-" + std::to_string(::getpid());
  // The temporary stream is destroyed at the end of this statement, so the message is flushed and
  // closed before openssl opens the file.
  std::ofstream(file, std::ios::binary) << message;
  // The -binary option passes on the raw 32-byte digest rather than its hex text, and -A keeps the
  // Base64 on one line, so the output can be compared as it is.
  std::string command = "openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hex(key) + " -binary " +
                        file + " | openssl base64 -A";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::array<char, 256> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    out.append(buffer.data(), n);
  ::pclose(pipe);
  std::remove(file.c_str());
  return out;
}

// Of the characters Base64 uses, just these three need encoding in a query: "a+b=" becomes
// "a%2Bb%3D".
std::string percentEncoded(std::string base64) {
  std::string out;
  for (char c : base64) {
    if (c == '+')
      out += "%2B";
    else if (c == '/')
      out += "%2F";
    else if (c == '=')
      out += "%3D";
    else
      out += c;
  }
  return out;
}

struct SignCase {
  std::string name;
  system_clock::time_point now;
  std::string timestamp;  // what the service must see
  std::string secret;
};

TEST(RobotSignatures, DingtalkQueryCarriesMillisecondsAndTheEncodedSign) {
  const SignCase cases[] = {
      {"a sign holding +, / and =", system_clock::time_point(1700000000002ms), "1700000000002",
       "SEC0123456789abcdef"},
      {"microseconds are cut, not rounded", system_clock::time_point(1700000000002ms + 999us),
       "1700000000002", "SEC0123456789abcdef"},
      {"a secret with UTF-8 and punctuation", system_clock::time_point(1234567890123ms),
       "1234567890123", "SEC\xE5\xAF\x86\xE9\x92\xA5+/=&?"},
  };
  for (const SignCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The secret is used twice: as the key, and in the message after the timestamp and a newline.
    std::string sign = opensslHmacBase64(c.secret, c.timestamp + "\n" + c.secret);
    // A 32-byte digest is always 44 Base64 characters, so a failed or missing openssl stops the
    // test here.
    ASSERT_EQ(sign.size(), 44u) << sign;
    EXPECT_EQ(dingtalkSignedQuery(c.secret, c.now),
              "&timestamp=" + c.timestamp + "&sign=" + percentEncoded(sign));
  }
  // Makes sure the first case's sign really holds + and /; without them the encoding would go
  // untested. The = is always there, as padding.
  std::string first = opensslHmacBase64(cases[0].secret, "1700000000002\nSEC0123456789abcdef");
  EXPECT_NE(first.find_first_of('+'), std::string::npos) << first;
  EXPECT_NE(first.find_first_of('/'), std::string::npos) << first;
}

TEST(RobotSignatures, FeishuBodyStartsWithSecondsAndTheSign) {
  const std::string body = R"({"msg_type":"post","content":{}})";
  const SignCase cases[] = {
      {"a sign holding +, / and =", system_clock::time_point(1700000002s), "1700000002",
       "SEC0123456789abcdef"},
      {"milliseconds are cut, not rounded", system_clock::time_point(1700000002s + 999ms),
       "1700000002", "SEC0123456789abcdef"},
      {"a secret with UTF-8 and a quote", system_clock::time_point(1234567890s), "1234567890",
       "SEC\xE5\xAF\x86\xE9\x92\xA5\"\\"},
  };
  for (const SignCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The roles differ from the Dingtalk sign: timestamp, newline and secret together form the
    // key, and the message is empty.
    std::string sign = opensslHmacBase64(c.timestamp + "\n" + c.secret, "");
    ASSERT_EQ(sign.size(), 44u) << sign;
    // The two members are put in after the body's opening brace, and the sign stays plain Base64,
    // since it travels in JSON and not in a query.
    EXPECT_EQ(feishuSignedBody(body, c.secret, c.now), R"({"timestamp":")" + c.timestamp +
                                                           R"(","sign":")" + sign +
                                                           R"(","msg_type":"post","content":{}})");
  }
  std::string first = opensslHmacBase64("1700000002\nSEC0123456789abcdef", "");
  EXPECT_NE(first.find_first_of('+'), std::string::npos) << first;
  EXPECT_NE(first.find_first_of('/'), std::string::npos) << first;
}

}  // namespace
}  // namespace chat
