#include <gtest/gtest.h>

#include <filesystem>

#include "relay/http_server.hpp"

namespace {

TEST(ResolvePort, DigitsEmptyAndServiceNames) {
  EXPECT_EQ(*relay::resolvePort(""), 0);
  EXPECT_EQ(*relay::resolvePort("0"), 0);
  EXPECT_EQ(*relay::resolvePort("08080"), 8080);
  EXPECT_EQ(*relay::resolvePort("65535"), 65535);
  EXPECT_EQ(relay::resolvePort("65536").error().text, "listen tcp :65536: invalid port");
  EXPECT_EQ(relay::resolvePort("99999999999999999999").error().text,
            "listen tcp :99999999999999999999: invalid port");
  EXPECT_EQ(relay::resolvePort("\t80").error().text, "listen tcp :\t80: unknown port");
  if (!std::filesystem::exists("/etc/services")) GTEST_SKIP() << "no service table";
  EXPECT_EQ(*relay::resolvePort("http"), 80);
  EXPECT_EQ(*relay::resolvePort("HTTPS"), 443);
  EXPECT_EQ(*relay::resolvePort("Smtp"), 25);
}

}  // namespace
