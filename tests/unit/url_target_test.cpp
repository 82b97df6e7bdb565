#include "net/url_target.hpp"

#include <gtest/gtest.h>

#include <string>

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
    relay::Expected<UrlTarget> target = parseUrlTarget(c.url);
    ASSERT_TRUE(target) << c.url << ": " << target.error().text;
    EXPECT_EQ(target->shown(), c.shown) << c.url;
    if (c.effectivePort) {
      EXPECT_EQ(target->effectivePort, c.effectivePort) << c.url;
    }
  }
}

TEST(UrlTarget, RefusesWhatIsNotAnAbsoluteUrlWithoutQuotingIt) {
  using namespace std::string_literals;
  for (std::string url : {""s, "SECRET-not-a-url"s, "http://"s, "http://h/p?SECRET with space"s,
                          "http://h/SECRET\0more"s, "//h/SECRET"s}) {
    relay::Expected<UrlTarget> target = parseUrlTarget(url);
    ASSERT_FALSE(target) << url;
    EXPECT_EQ(target.error().text.find("SECRET"), std::string::npos) << target.error().text;
    EXPECT_TRUE(target.error().text.starts_with("invalid URL (")) << target.error().text;
  }
}

}  // namespace
}  // namespace net
