// What the Alertmanager routes read from the query: values as percent-decoded, and the
// credentials each service needs, refused with an error that never quotes them.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "chat/alert_calls.hpp"
#include "core/query_values.hpp"

namespace {

// Empty pieces between "&" are skipped, and a key without "=" gets an empty value. A "+" stays a
// plus and does not become a space; only "%20" gives one. Keys are decoded too, and only the first
// "=" splits: "k%65y=v=w" gives "key" with the value "v=w".
TEST(QueryValues, DecodesEachValueAndKeepsTheLastOfAKey) {
  struct Case {
    std::string_view query;
    core::QueryValues values;
  };
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"&&a=1&", {{"a", "1"}}},
      {"flag&b=", {{"flag", ""}, {"b", ""}}},
      {"at=+86-138&x=a+b", {{"at", "+86-138"}, {"x", "a+b"}}},
      {"at=%2B86%2d138&sp=a%20b", {{"at", "+86-138"}, {"sp", "a b"}}},
      {"k%65y=v=w", {{"key", "v=w"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    core::Expected<core::QueryValues> values = core::parseQuery(c.query);
    // Stops here on failure, as the next check dereferences the result.
    ASSERT_TRUE(values) << values.error().text;
    EXPECT_EQ(*values, c.values);
  }
}

// The escapes fail in different ways: a digit that is not hexadecimal, one digit missing, or
// nothing after the "%". Each query carries "SEC" in its value or its key, so finding it in the
// error means that a part of the query was quoted. In the last one the key itself is well formed
// but decodes to "mangled/key=SEC", which must not be named either.
TEST(QueryValues, AMalformedEscapeFailsWithoutQuotingTheValue) {
  const std::string_view cases[] = {"secret=SEC%zz", "secret=SEC%4", "SEC%g1=x",
                                    "mangled%2Fkey%3DSEC=%"};
  for (std::string_view query : cases) {
    SCOPED_TRACE(query);
    core::Expected<core::QueryValues> values = core::parseQuery(query);
    ASSERT_FALSE(values);
    EXPECT_EQ(values.error().text.find("SEC"), std::string::npos) << values.error().text;
  }
  // A plain key is named, so that the caller can find the mistake, but its value "%zz" is not
  // shown.
  EXPECT_EQ(core::parseQuery("secret=%zz").error().text,
            "secret: a query value has a malformed escape");
}

// For queries that are known to parse: the result is dereferenced unchecked, so a malformed escape
// must not be passed here.
core::QueryValues query(std::string_view text) {
  return *core::parseQuery(text);
}

// Every service's credentials: present, and of the characters that go into a URL unescaped.
TEST(AlertCalls, CredentialsMissingOrMalformedAreRefusedByKey) {
  // Wraps a reader, whatever call type it returns, into one function type that the table can hold:
  // the error's text on refusal, nothing on success. `read` is captured by copy because the inner
  // lambda outlives this call.
  auto error = [](auto read) {
    return [read](std::string_view text) -> std::optional<std::string> {
      auto call = read(query(text));
      return call ? std::nullopt : std::optional<std::string>(call.error().text);
    };
  };
  struct Case {
    std::string_view route;
    std::function<std::optional<std::string>(std::string_view)> read;
    std::string_view query;
    std::optional<std::string_view> refusal;  // the start of the error; nothing: accepted
  };
  auto ding = error(chat::dingtalkCall);
  auto robot = error(chat::wechatRobotCall);
  auto feishu = error(chat::feishuCall);
  auto app = error(chat::wechatAppCall);
  // One byte over the limit and exactly at it: the first is refused and the second accepted, so
  // the limit is inclusive.
  const std::string tooLong(chat::kMaxCredentialBytes + 1, 'a');
  const std::string longest(chat::kMaxCredentialBytes, 'a');
  // These need names because a case holds only a view: a temporary string would be gone before the
  // loop reads it.
  const std::string tooLongQuery = "access_token=" + tooLong;
  const std::string longestQuery = "access_token=" + longest;
  // Keys are case-sensitive, and an empty value counts as missing. Values are judged after
  // decoding: "a%2Fb" is refused as "a/b", and "..%2F..%2Fother" as "../../other", which would
  // change the path of a URL it was put into. An appID has to be a positive number with nothing
  // after it, so "0", "1x" and a number too large are malformed. A userID may hold ".", ",", "@"
  // and "|", but no quote.
  const Case cases[] = {
      {"ding", ding, "access_token=abc", std::nullopt},
      {"ding", ding, "access_token=abc&secret=SEC12", std::nullopt},
      {"ding", ding, "", "access_token is missing"},
      {"ding", ding, "access_token=", "access_token is missing"},
      {"ding", ding, "Access_Token=abc", "access_token is missing"},
      {"ding", ding, "access_token=a%26b", "access_token is malformed"},
      {"ding", ding, "access_token=a%2Fb", "access_token is malformed"},
      {"ding", ding, "access_token=a%0Ab", "access_token is malformed"},
      {"ding", ding, "access_token=abc&secret=a b", "secret is malformed"},
      {"ding", ding, longestQuery, std::nullopt},
      {"ding", ding, tooLongQuery, "access_token is malformed"},
      {"robot", robot, "access_token=693a91f6-7xxx", std::nullopt},
      {"robot", robot, "key=693a", "access_token is missing"},
      {"feishu", feishu, "hook=0f1e-22", std::nullopt},
      {"feishu", feishu, "hook=..%2F..%2Fother", "hook is malformed"},
      {"feishu", feishu, "hook=x&secret=%E4%B8%AD", "secret is malformed"},
      {"app", app, "cropID=ww1&secret=s-_1&appID=1000002&userID=zhang.san,li@x|w", std::nullopt},
      {"app", app, "secret=s&appID=1&userID=u", "cropID is missing"},
      {"app", app, "cropID=c&appID=1&userID=u", "secret is missing"},
      {"app", app, "cropID=c&secret=s&userID=u", "appID is missing"},
      {"app", app, "cropID=c&secret=s&appID=0&userID=u", "appID is malformed"},
      {"app", app, "cropID=c&secret=s&appID=1x&userID=u", "appID is malformed"},
      {"app", app, "cropID=c&secret=s&appID=99999999999999999999&userID=u", "appID is malformed"},
      {"app", app, "cropID=c&secret=s&appID=1", "userID is missing"},
      {"app", app, "cropID=c&secret=s&appID=1&userID=a%22b", "userID is malformed"},
      {"app", app, "cropID=c&secret=s&appID=1&userID=u&msgtype=text", std::nullopt},
      {"app", app, "cropID=c&secret=s&appID=1&userID=u&msgtype=news", "msgtype is neither"},
  };
  for (const Case& c : cases) {
    // The query is cut to 80 characters to keep the trace readable, as two cases carry credentials
    // of about the maximum length.
    SCOPED_TRACE(std::string(c.route) + " " + std::string(c.query).substr(0, 80));
    std::optional<std::string> refusal = c.read(c.query);
    // Accepted cases end here, since the checks below read the refusal's text.
    if (!c.refusal) {
      EXPECT_EQ(refusal, std::nullopt);
      continue;
    }
    ASSERT_TRUE(refusal);
    // Only the start is compared: it names the key at fault, and the rest of the wording is free
    // to change.
    EXPECT_TRUE(refusal->starts_with(*c.refusal)) << *refusal;
    EXPECT_EQ(refusal->find("SEC"), std::string::npos);
  }
}

// The query's cropID and appID arrive as corpId and the numeric agentId. The "|" between two users
// goes through unchanged: toUser stays one string and is not split.
TEST(AlertCalls, TheApplicationsTargetIsTakenFromTheQuery) {
  auto call = chat::wechatAppCall(
      query("cropID=ww1&secret=s1&appID=1000002&userID=zhangsan|lisi&msgtype=text"));
  ASSERT_TRUE(call) << call.error().text;
  EXPECT_EQ(call->corpId, "ww1");
  EXPECT_EQ(call->secret, "s1");
  EXPECT_EQ(call->target.service, alerts::Service::wechatApp);
  EXPECT_EQ(call->target.agentId, 1000002);
  EXPECT_EQ(call->target.toUser, "zhangsan|lisi");
  EXPECT_EQ(call->target.kind, alerts::TextKind::text);
  // Without msgtype the kind falls back to markdown.
  auto markdown = chat::wechatAppCall(query("cropID=ww1&secret=s1&appID=7&userID=u"));
  ASSERT_TRUE(markdown);
  EXPECT_EQ(markdown->target.kind, alerts::TextKind::markdown);
}

}  // namespace
