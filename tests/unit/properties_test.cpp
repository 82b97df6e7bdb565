/*
 * Feeds text to the properties reader and compares the resulting map or the error. Much of it
 * turns on the reader's 4096-byte pieces: a longer line is cut, and each piece is parsed as a line
 * of its own. The first tests go through a local helper that expects success, while the last two
 * call the reader directly because they also need its errors. Only one test touches the file
 * system, writing a temporary file and removing it again.
 */
#include "sendMsg/properties.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace {

using sendMsg::Properties;

// The properties of text that reads without error.
Properties parseProperties(std::string_view text) {
  // The qualified name matters: without it this function would call itself. A failed reading is
  // recorded and gives an empty map, so the calling test carries on with its comparison.
  core::Expected<Properties> read = sendMsg::parseProperties(text);
  EXPECT_TRUE(read) << read.error().text;
  return read ? *read : Properties{};
}

TEST(Properties, ReadingRules) {
  const std::string longKey(5000, 'k');
  // In the case of 4092 x's, "a=1b" fills the first piece to 4096 bytes exactly, and the rest,
  // "=2", is skipped for its empty key. The 5000 k's make two pieces without "=", so neither gives
  // a pair.
  const struct {
    std::string name;
    std::string text;
    Properties expected;
  } cases[] = {
      {"empty file", "", {}},
      {"trimmed key and value", "  msgPort \t=  8080 \n", {{"msgPort", "8080"}}},
      {"spaces inside the value kept", "msgPort=8 0\n", {{"msgPort", "8 0"}}},
      {"CR LF and LF alike", "a=1\r\nb=2\nc=3\r\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"last line without line feed", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"first = splits, value keeps the rest", "url=a=b==c\n", {{"url", "a=b==c"}}},
      {"no =, empty key, empty value skipped",
       "junk\n=v\nk=\nk2= \t\nmsgPort=1\n",
       {{"msgPort", "1"}}},
      {"the last line wins", "msgPort=1\nmsgPort=2\n", {{"msgPort", "2"}}},
      {"keys are case-sensitive", "MSGPORT=1\nmsgport=2\n", {{"MSGPORT", "1"}, {"msgport", "2"}}},
      {"number sign is an ordinary key", "#msgPort=1\n", {{"#msgPort", "1"}}},
      {"multi-byte white space trimmed",
       "\xE3\x80\x80\xC2\xA0msgPort\xE2\x80\x8A=\xE2\x80\xA8"
       "9\xC2\x85\xE1\x9A\x80\n",
       {{"msgPort", "9"}}},
      {"byte-order mark is not white space",
       "\xEF\xBB\xBFmsgPort=1\n",
       {{"\xEF\xBB\xBFmsgPort", "1"}}},
      {"a long line comes in 4096-byte pieces, each a line",
       std::string(4092, 'x') + "a=1b=2\n",
       {{std::string(4092, 'x') + "a", "1b"}}},
      {"a piece may hold a whole pair", longKey + "\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseProperties(c.text), c.expected);
  }
}

TEST(Properties, PieceBoundaryKeepsCarriageReturnWithItsLineFeed) {
  // 4095 bytes and CR LF: the CR is held back rather than ending the first piece.
  std::string text = "k=" + std::string(4093, 'v') + "\r\nnext=1\n";
  // With "k=" and 4093 v's before it, the CR is byte 4096, the last that fits a piece, and its
  // line feed is the first byte beyond.
  Properties got = parseProperties(text);
  EXPECT_EQ(got.at("k"), std::string(4093, 'v'));
  EXPECT_EQ(got.at("next"), "1");
}

TEST(Properties, SecondPieceOfALongLineIsParsedOnItsOwn) {
  // The x's fill one piece and hold no "=", so they are dropped, and the second piece sets msgPort
  // although it began in mid-line.
  std::string text = std::string(4096, 'x') + "msgPort=7\n";
  EXPECT_EQ(parseProperties(text), (Properties{{"msgPort", "7"}}));
}

TEST(Properties, InitConfigReadsAFileAndNamesTheFailure) {
  std::string path = ::testing::TempDir() + "/props_test.properties";
  {
    // Binary mode keeps the CR LF pairs as written. The enclosing block closes the stream, so the
    // text is on disk before initConfig reads it.
    std::ofstream out(path, std::ios::binary);
    out << "msgPort=8080\r\nother=x\r\n";
  }
  core::Expected<Properties> read = sendMsg::initConfig(path);
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, (Properties{{"msgPort", "8080"}, {"other", "x"}}));
  // Removing the file also prepares the next step, which expects the same path to be missing.
  std::remove(path.c_str());

  core::Expected<Properties> missing = sendMsg::initConfig(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + path + ": No such file or directory");

  // A directory can be opened for reading and fails only when read, so the text says "read" where
  // the missing file gave "open".
  core::Expected<Properties> directory = sendMsg::initConfig("/");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, "read /: Is a directory");
}

// A key the relay added is never set from a piece of a line longer than the reader's buffer: the
// reading fails, naming it. The first key, msgPort, keeps its reading in pieces.
TEST(Properties, AValueOfAnAddedKeyIsNeverCut) {
  const std::string value(5000, 'v');
  // Blanks that fill one piece exactly. Put after "on", they push the x into a later piece, so the
  // value looks complete where it is cut; put before msgAddress, they move the whole pair into the
  // second piece.
  const std::string filler(4096, ' ');
  const struct {
    std::string name;
    std::string text;
    std::optional<std::string> cutKey;  // none: read without error
  } cases[] = {
      {"a long token", "msgToken=" + value + "\n", "msgToken"},
      {"a long token on the last line, CR LF elsewhere", "a=1\r\nmsgToken=" + value, "msgToken"},
      {"each added key", "adminAddress=" + value + "\n", "adminAddress"},
      {"cut after trailing spaces", "wechatTokenCache=on" + filler + "x\n", "wechatTokenCache"},
      {"set by a later piece of a longer line", filler + "msgAddress=::1\n", "msgAddress"},
      {"the first of two", "msgToken=" + value + "\nadminPort=" + value + "\n", "msgToken"},
      {"exactly 4096 bytes fit", "msgToken=" + std::string(4096 - 9, 'v') + "\r\n", std::nullopt},
      {"msgPort is read in pieces", "msgPort=" + value + "\n", std::nullopt},
      {"keys nobody reads are read in pieces", "other=" + value + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Expected<Properties> read = sendMsg::parseProperties(c.text);
    // Without a cutKey the reading must succeed. The limit leaves out the line ending: "msgToken="
    // has 9 bytes, and 4087 v's bring the line to 4096, which still fits with CR LF after it.
    if (!c.cutKey) {
      EXPECT_TRUE(read) << read.error().text;
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text,
              *c.cutKey + ": line longer than 4096 bytes (its value would be cut)");
  }
}

}  // namespace
