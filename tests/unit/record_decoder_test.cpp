/*
 * Runs core::decodeRecord over JSON text and checks either the record it fills or the exact error
 * text it returns. Accepted bodies are compared field by field with an expected ResDataSlice,
 * rejected ones by their whole message. Further tests cover input nested a million deep and a body
 * that breaks off after a good field. The tests share no state.
 */
#include "core/record_decoder.hpp"

#include <gtest/gtest.h>

#include <string>

#include "chat/records.hpp"

namespace {

using chat::ResDataSlice;

struct DecodeCase {
  std::string name;
  std::string json;
  ResDataSlice expected;
};

// Secret is not a parameter and keeps its default, so a row that expects one builds its record
// itself. record("") stands for a body that sets nothing.
ResDataSlice record(std::string content, std::string cropId = "", std::int64_t appId = 0,
                    std::string userId = "") {
  ResDataSlice r;
  r.Content = std::move(content);
  r.CropID = std::move(cropId);
  r.AppID = appId;
  r.UserID = std::move(userId);
  return r;
}

void expectEqual(const ResDataSlice& got, const ResDataSlice& want) {
  EXPECT_EQ(got.Content, want.Content);
  EXPECT_EQ(got.CropID, want.CropID);
  EXPECT_EQ(got.Secret, want.Secret);
  EXPECT_EQ(got.AppID, want.AppID);
  EXPECT_EQ(got.UserID, want.UserID);
}

TEST(RecordDecoder, AcceptedBodies) {
  // Literals are split after a \x byte when the next letter is a hex digit, as the compiler would
  // read it into the escape. In the invalid UTF-8 row, FF gives one U+FFFD, the cut-off E2 80
  // gives two, 41 stays "A", and the encoded surrogate ED A0 80 gives three.
  const DecodeCase cases[] = {
      {"all fields", R"({"content":"c","cropID":"id","appID":42,"userID":"a,b"})",
       record("c", "id", 42, "a,b")},
      {"null body", "null", record("")},
      {"empty object", " \t\r\n{ } \n", record("")},
      {"keys in another case", R"({"CONTENT":"c","CropId":"x","APPID":-7})", record("c", "x", -7)},
      {"long s and Kelvin sign fold",
       "{\"\xC5\xBF"
       "ecret\":\"s\",\"contents\":\"no\"}",
       [] {
         // The bytes C5 BF are U+017F, the long s, which folds to "s", so the key fills Secret.
         // "contents" is one letter longer than a known key and must leave Content empty.
         ResDataSlice r;
         r.Secret = "s";
         return r;
       }()},
      {"a folded key fills the same field, the later wins",
       R"({"content":"exact","Content":"folded"})", record("folded")},
      {"last non-null value wins", R"({"content":"a","content":null,"appID":1,"appID":null})",
       record("a", "", 1)},
      {"unknown keys skipped whatever their value",
       R"({"x":[[[{"y":{"z":[1,2.5e3,true,false,null,"\"]}"]}}]]],"content":"after"})",
       record("after")},
      {"escapes", R"({"content":"\"\\\/\b\f\n\r\t\u00e9\u4e2d\ud83d\ude00"})",
       record("\"\\/\b\f\n\r\t\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80")},
      {"lone surrogate escapes become U+FFFD", R"({"content":"\ud800x\udc00\ud800\u0041"})",
       record("\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"
              "A")},
      {"invalid UTF-8 replaced per byte", "{\"content\":\"a\xFF\xE2\x80\x41\xED\xA0\x80z\"}",
       record("a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "A\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz")},
      {"valid multi-byte text kept", "{\"content\":\"\xE5\x91\x8A\xE8\xAD\xA6\xF0\x9F\x94\xA5\"}",
       record("\xE5\x91\x8A\xE8\xAD\xA6\xF0\x9F\x94\xA5")},
      {"64-bit bounds", R"({"appID":-9223372036854775808})", record("", "", INT64_MIN)},
      {"64-bit upper bound", R"({"appID":9223372036854775807})", record("", "", INT64_MAX)},
      {"minus zero", R"({"appID":-0})", record("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Expected<ResDataSlice> got = core::decodeRecord<ResDataSlice>(c.json);
    // ASSERT leaves the test on a rejected body, so *got is reached only when there is a record.
    ASSERT_TRUE(got) << got.error().text;
    expectEqual(*got, c.expected);
  }
}

TEST(RecordDecoder, RejectedBodiesSayWhatAndWhere) {
  // Offsets count bytes from 0. A syntax error points at the first byte that cannot continue: in
  // {"a":tru} that is the brace at 8. A type error points at the start of the value: in
  // {"content":5} that is 11. Syntax comes first, so [1,] reports its bracket at 3 and not the
  // array at 0. Field names appear as declared, even when the key was written CONTENT.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {" \r\n\t", "unexpected end of JSON input"},
      {"{\"content\":\"a\"", "unexpected end of JSON input"},
      {"{\"content\":\"a\"} {}", "invalid character '{' after top-level value at offset 16"},
      {"{} x", "invalid character 'x' after top-level value at offset 3"},
      {"\v{}", "invalid character byte 0x0B looking for beginning of value at offset 0"},
      {"{\"a\":tru}", "invalid character '}' in literal true at offset 8"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair at offset 6"},
      {"{\"a\":\"x\ny\"}", "invalid character byte 0x0A in string literal at offset 7"},
      {"{\"a\":\"\\x\"}", "invalid character 'x' in string escape code at offset 7"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{\"a\":1,}",
       "invalid character '}' looking for beginning of object key string at offset 7"},
      {"[1,]", "invalid character ']' looking for beginning of value at offset 3"},
      {"[]", "cannot decode array into a request record at offset 0: an object is expected"},
      {"\"text\"", "cannot decode string into a request record at offset 0: an object is expected"},
      {"12", "cannot decode number into a request record at offset 0: an object is expected"},
      {"true", "cannot decode boolean into a request record at offset 0: an object is expected"},
      {"{\"content\":5}", "cannot decode number into text field \"content\" at offset 11"},
      {"{\"CONTENT\":{}}", "cannot decode object into text field \"content\" at offset 11"},
      {"{\"appID\":1.0}", "cannot decode number 1.0 into integer field \"appID\" at offset 9"},
      {"{\"appID\":1e3}", "cannot decode number 1e3 into integer field \"appID\" at offset 9"},
      {"{\"appID\":\"5\"}", "cannot decode string into integer field \"appID\" at offset 9"},
      {"{\"appID\":9223372036854775808}",
       "number 9223372036854775808 is out of range for integer field \"appID\" at offset 9"},
      {"{\"appID\":-9223372036854775809}",
       "number -9223372036854775809 is out of range for integer field \"appID\" at offset 9"},
  };
  for (const auto& [json, error] : cases) {
    SCOPED_TRACE(json);
    core::Expected<ResDataSlice> got = core::decodeRecord<ResDataSlice>(json);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, error);
  }
}

TEST(RecordDecoder, DeepNestingUnderASkippedKeyNeedsNoStack) {
  // A decoder that recursed once per level would exhaust a usual thread stack at this depth.
  // Content comes after the skipped value, so it also shows that reading resumes at the right
  // byte.
  const std::size_t depth = 1'000'000;
  std::string json =
      "{\"skip\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"content\":\"kept\"}";
  core::Expected<ResDataSlice> got = core::decodeRecord<ResDataSlice>(json);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->Content, "kept");

  // Here the input ends with a million arrays still open, which must come back as an error.
  std::string unclosed = "{\"skip\":" + std::string(depth, '[');
  EXPECT_FALSE(core::decodeRecord<ResDataSlice>(unclosed));
}

TEST(RecordDecoder, NothingIsStoredWhenTheSyntaxFails) {
  // The value before the fault would fit; the whole input must be checked first.
  core::Expected<chat::DingdingSlice> got =
      core::decodeRecord<chat::DingdingSlice>(R"({"content":"x","access_token":)");
  EXPECT_FALSE(got);
}

}  // namespace
