#include "net/url_target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace net {
namespace {

TEST(UrlTarget, ShowsSchemeHostAndPortButNeverCredentialsPathOrQuery) {
  struct Case {
    const char* url;
    const char* shown;
    const char* effectivePort;  // nullptr: not looked at
  } const cases[] = {
      {"https://user:pass@hooks.example:8443/hook/KEY?token=SECRET#frag",
       "https://hooks.example:8443", "8443"},
      {"HTTPS://qyapi.example/cgi-bin/gettoken?corpsecret=SECRET", "https://qyapi.example", "443"},
      {"http://[::1]:9000/robot/send?access_token=SECRET", "http://[::1]:9000", "9000"},
      {"http://127.0.0.1/x", "http://127.0.0.1", "80"},
      {"gopher://127.0.0.1:70/_SECRET", "gopher://127.0.0.1:70", "70"},
      {"file:///etc/passwd", "file://", nullptr},
  };
  for (const auto& c : cases) {
    core::Expected<UrlTarget> target = parseUrlTarget(c.url);
    ASSERT_TRUE(target) << c.url << ": " << target.error().text;
    EXPECT_EQ(target->shown(), c.shown) << c.url;
    if (c.effectivePort) {
      EXPECT_EQ(target->effectivePort, c.effectivePort) << c.url;
    }
  }
}

TEST(UrlTarget, RefusesWhatIsNotAnAbsoluteUrlWithoutQuotingIt) {
  using namespace std::string_literals;
  std::vector<std::string> urls = {
      ""s, "SECRET-not-a-url"s, "http://"s, "http://h/p?SECRET with space"s,
      "http://h/SECRET\0more"s, "//h/SECRET"s,
      // Browser-style parsers read "\\" as "/": the host would be 127.0.0.1:31002 to them.
      "http://127.0.0.1:31002\\@127.0.0.1:31001/SECRET"s, "http://SECRET\\@h/"s,
      // user information, host and port hold their own characters and escapes only
      "http://us@er:SECRET@h/"s, "http://u[:SECRET@h/"s, "http://u:SECRET%zz@h/"s,
      "http://u:SECRET%4@h/"s, "http://u:SECRET\xc3\xa9@h/"s, "http://SECRET\xc3\xa9.example/"s,
      "http://SECRET%2Fx.example/"s, "http://SECRET%00.example/"s, "http://SECRET%zz/"s,
      "http://h:8a/SECRET"s, "http://h:+80/SECRET"s, "http://h:99999/SECRET"s,
      "http://[fe80::1%25eth0]/SECRET"s, "http://[::1]x/SECRET"s};
  for (char never : std::string("\"<>\\^`{|}")) {
    urls.push_back("http://h/SECRET?q=" + std::string(1, never));
    urls.push_back("http://h/SECRET" + std::string(1, never) + "/p");
    urls.push_back("http://h/p#SECRET" + std::string(1, never));
  }
  for (const std::string& url : urls) {
    core::Expected<UrlTarget> target = parseUrlTarget(url);
    ASSERT_FALSE(target) << url;
    EXPECT_EQ(target.error().text.find("SECRET"), std::string::npos) << target.error().text;
    EXPECT_TRUE(target.error().text.starts_with("invalid URL (")) << target.error().text;
  }
}

TEST(UrlTarget, TakesApartWhatTheRequestCarries) {
  core::Expected<UrlTarget> target =
      parseUrlTarget("https://us%3Aer:p%40ss@Hooks.Example:8443/hook/K\xc3\xa9Y?a=b&c=%20#frag");
  ASSERT_TRUE(target) << target.error().text;
  EXPECT_EQ(target->userInfo, "us:er:p@ss");
  EXPECT_EQ(target->authority(), "Hooks.Example:8443");
  EXPECT_EQ(target->requestTarget, "/hook/K%C3%A9Y?a=b&c=%20");

  for (auto [url, requestTarget] : {std::pair{"http://h", "/"},
                                    {"http://h?q=1", "/?q=1"},
                                    {"http://h#f", "/"},
                                    {"http://[::1]/x", "/x"}}) {
    core::Expected<UrlTarget> bare = parseUrlTarget(url);
    ASSERT_TRUE(bare) << url;
    EXPECT_EQ(bare->requestTarget, requestTarget) << url;
  }
}

TEST(UrlTarget, TakesTheAuthorityAsRfc3986WritesIt) {
  struct Case {
    const char* url;
    const char* userInfo;
    const char* authority;
    const char* effectivePort;
    const char* requestTarget;
  } const cases[] = {
      {"http://%31%32%37.0.0.1:8080/x", "", "127.0.0.1:8080", "8080", "/x"},
      {"http://u!$&'()*+,;=:p~%40@h.example/", "u!$&'()*+,;=:p~@", "h.example", "80", "/"},
      {"https://h.example:/x", "", "h.example", "443", "/x"},
      {"http://h/p?a[]=1&b=%zz", "", "h", "80", "/p?a[]=1&b=%zz"},
  };
  for (const auto& c : cases) {
    core::Expected<UrlTarget> target = parseUrlTarget(c.url);
    ASSERT_TRUE(target) << c.url << ": " << target.error().text;
    EXPECT_EQ(target->userInfo, c.userInfo) << c.url;
    EXPECT_EQ(target->authority(), c.authority) << c.url;
    EXPECT_EQ(target->effectivePort, c.effectivePort) << c.url;
    EXPECT_EQ(target->requestTarget, c.requestTarget) << c.url;
  }
}

TEST(UrlTarget, ResolvesRedirectLocationsAgainstTheUrlThatAnswered) {
  core::Expected<UrlTarget> base =
      parseUrlTarget("http://user:pw@chat.example:8080/a/b/send?token=1");
  ASSERT_TRUE(base);
  struct Case {
    const char* location;
    const char* shown;
    const char* requestTarget;
  } const cases[] = {
      {"https://other.example/x?y", "https://other.example", "/x?y"},
      {"//other.example/x", "http://other.example", "/x"},
      {"/moved?token=2", "http://chat.example:8080", "/moved?token=2"},
      {"next", "http://chat.example:8080", "/a/b/next"},
      {"../up/./there", "http://chat.example:8080", "/a/up/there"},
      {"../../../../top", "http://chat.example:8080", "/top"},
      {"?token=3", "http://chat.example:8080", "/a/b/send?token=3"},
  };
  for (const auto& c : cases) {
    core::Expected<UrlTarget> next = resolveReference(*base, c.location);
    ASSERT_TRUE(next) << c.location << ": " << next.error().text;
    EXPECT_EQ(next->shown(), c.shown) << c.location;
    EXPECT_EQ(next->requestTarget, c.requestTarget) << c.location;
    EXPECT_EQ(next->userInfo, "") << "credentials never follow a redirect: " << c.location;
  }
  for (const char* location :
       {"\\\\other.example/x", "/a\\b", "//other.example\\@chat.example/",
        "http://127.0.0.1:1\\@127.0.0.1:2/", "next?q={x}", "a\\b/../c", "x y/../z"}) {
    core::Expected<UrlTarget> next = resolveReference(*base, location);
    ASSERT_FALSE(next) << location;
    EXPECT_TRUE(next.error().text.starts_with("invalid URL (")) << next.error().text;
  }
}

}  // namespace
}  // namespace net
