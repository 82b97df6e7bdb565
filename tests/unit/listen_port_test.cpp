/*
 * Checks how server::resolvePort turns a port text into a number: digits are read directly, an
 * empty text gives 0, and names are looked up among the system's services.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "server/listener.hpp"

namespace {

TEST(ResolvePort, DigitsAndEmpty) {
  EXPECT_EQ(*server::resolvePort(""), 0);
  EXPECT_EQ(*server::resolvePort("0"), 0);
  // A leading zero does not make the number octal.
  EXPECT_EQ(*server::resolvePort("08080"), 8080);
  EXPECT_EQ(*server::resolvePort("65535"), 65535);
  EXPECT_EQ(server::resolvePort("65536").error().text, "listen tcp :65536: invalid port");
  // Twenty digits exceed even 64 bits, and must be refused rather than wrapped into range.
  EXPECT_EQ(server::resolvePort("99999999999999999999").error().text,
            "listen tcp :99999999999999999999: invalid port");
  EXPECT_EQ(server::resolvePort("\t80").error().text, "listen tcp :\t80: unknown port");
}

// scripts/setup.sh installs netbase for /etc/services; only a machine without it skips this,
// and says so.
TEST(ResolvePort, ServiceNamesInAnyCase) {
  if (!std::filesystem::exists("/etc/services")) {
    GTEST_SKIP() << "no /etc/services (Debian package netbase): service names cannot resolve";
  }
  EXPECT_EQ(*server::resolvePort("http"), 80);
  EXPECT_EQ(*server::resolvePort("HTTPS"), 443);
  EXPECT_EQ(*server::resolvePort("Smtp"), 25);
}

}  // namespace
