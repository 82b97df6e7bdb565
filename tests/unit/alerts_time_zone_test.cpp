#include <gtest/gtest.h>

#include <string>

#include "alerts/time_zone.hpp"
#include "alerts_support.hpp"

namespace {

using alerts::loadTimeZone;
using alerts::shownTime;

TEST(LoadTimeZone, NamesOfTheDatabaseOnly) {
  EXPECT_TRUE(loadTimeZone("Asia/Shanghai"));
  EXPECT_TRUE(loadTimeZone("UTC"));
  EXPECT_TRUE(loadTimeZone(""));  // the host's local time
  for (std::string bad : {"Asia/Shanghaii", "CST", "../../etc/passwd", "Asia/\nShanghai"}) {
    core::Expected<alerts::TimeZone> zone = loadTimeZone(bad);
    ASSERT_FALSE(zone) << bad;
    EXPECT_NE(zone.error().text.find("unknown time zone"), std::string::npos);
  }
  // The name is quoted with its control characters escaped.
  EXPECT_NE(loadTimeZone("Asia/\nShanghai").error().text.find("Asia/\\nShanghai"),
            std::string::npos);
}

TEST(ShownTime, SendersTimesInTheZone) {
  const struct {
    std::string sent;
    std::string shown;
  } cases[] = {
      {"2026-12-16T10:15:14.088956331Z", "2026-12-16 18:15:14 +08:00"},
      {"2021-10-12T09:51:03.157076+02:00", "2021-10-12 15:51:03 +08:00"},
      {"2024-05-01t10:00:00z", "2024-05-01 18:00:00 +08:00"},
      {"2024-12-31T23:59:59-07:30", "2025-01-01 15:29:59 +08:00"},
      {"0001-01-01T00:00:00Z", ""},  // a firing alert's endsAt
      {"", ""},
      {"yesterday", "yesterday"},                          // shown as sent
      {"99999-01-01T00:00:00Z", "99999-01-01T00:00:00Z"},  // beyond the clock
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shownTime(c.sent, alerts_test::shanghai()), c.shown) << c.sent;
  }
  alerts::TimeZone newYork = *loadTimeZone("America/New_York");  // summer time
  EXPECT_EQ(shownTime("2024-07-01T12:00:00Z", newYork), "2024-07-01 08:00:00 -04:00");
  EXPECT_EQ(shownTime("2024-01-01T12:00:00Z", newYork), "2024-01-01 07:00:00 -05:00");
}

}  // namespace
