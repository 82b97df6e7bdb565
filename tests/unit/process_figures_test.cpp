/*
 * Checks the parsing of a stat line on made-up text with known numbers, then the figures of the
 * running test process, where only bounds can be known.
 */
#include "server/process_figures.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

namespace {

// A /proc/PID/stat line: pid, (comm), then fields 3 to 52; utime 14, stime 15, starttime 22,
// vsize 23, rss 24.
std::string statLine(const std::string& command) {
  return "4242 (" + command +
         ") S 1 4242 4242 0 -1 4194560 1077 0 0 0 250 75 0 0 20 0 3 0 987654 97062912 1470 "
         "18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";
}

TEST(ProcStat, FieldsAfterACommandNameOfAnyShape) {
  // Names with spaces and parentheses show that the fields must be counted from the last ")": in
  // "x) (y" the first one belongs to the name.
  for (const std::string command : {"sendMsg", "a b", "x) (y", ")", "(("}) {
    std::optional<server::ProcStat> stat = server::parseProcStat(statLine(command));
    ASSERT_TRUE(stat) << command;
    EXPECT_EQ(stat->userTicks, 250u);
    EXPECT_EQ(stat->systemTicks, 75u);
    EXPECT_EQ(stat->startTicks, 987654u);
    EXPECT_EQ(stat->virtualBytes, 97062912u);
    EXPECT_EQ(stat->residentPages, 1470u);
  }
  // Refused are an empty line, one without parentheses, one that ends too early, and one with "x"
  // as field 14.
  for (const std::string broken : {"", "4242 sendMsg S 1", "4242 (sendMsg) S 1 2 3",
                                   "4242 (sendMsg) S 1 4242 4242 0 -1 4194560 1077 0 0 0 x 75"}) {
    EXPECT_FALSE(server::parseProcStat(broken)) << broken;
  }
}

TEST(ProcessFigures, OfThisProcess) {
  std::optional<server::ProcessFigures> figures = server::readProcessFigures();
  ASSERT_TRUE(figures);
  EXPECT_GT(figures->residentBytes, 0);
  EXPECT_GT(figures->virtualBytes, figures->residentBytes);
  EXPECT_GE(figures->openFds, 3);  // standard input, output and error at least
  EXPECT_GT(figures->maxFds, figures->openFds);
  double now = static_cast<double>(std::time(nullptr));
  // The clock here drops fractions, so a start at 100.4 may be compared with 100.
  EXPECT_LE(figures->startTimeSeconds, now + 1);
  EXPECT_GT(figures->startTimeSeconds, now - 3600);
}

}  // namespace
