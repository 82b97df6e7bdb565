#include "core/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(LogLine, TimestampThenOperandsJoinedBySpaces) {
  const struct {
    std::initializer_list<std::string_view> operands;
    std::string rest;
  } cases[] = {
      {{"params error:", "unexpected end of JSON input"},
       " params error: unexpected end of JSON input\n"},
      {{"message send result:", "{\"errcode\":0}\n"}, " message send result: {\"errcode\":0}\n\n"},
      {{"lone"}, " lone\n"},
      {{"", ""}, "  \n"},
  };
  for (const auto& c : cases) {
    std::string line = core::formatLogLine(c.operands);
    ASSERT_TRUE(
        std::regex_match(line.substr(0, 19), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")))
        << line;
    // Two empty operands still give two spaces; a newline ending an operand stays and another
    // follows.
    EXPECT_EQ(line.substr(19), c.rest);
  }
}

// Lines longer than a pipe holds reach the reader in several writes each; written from several
// threads at once, every line still arrives whole, the lines of each thread in their order.
TEST(LogLine, ConcurrentLinesArriveWholeThroughAPipe) {
  constexpr int kThreads = 4;
  constexpr int kLines = 40;
  const std::string filler(100 * 1024, 'x');
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  int savedStderr = dup(STDERR_FILENO);
  ASSERT_GE(savedStderr, 0);
  ASSERT_GE(dup2(pipeEnds[1], STDERR_FILENO), 0);
  close(pipeEnds[1]);

  std::string received;
  std::thread reader([&] {
    char chunk[16 * 1024];
    for (ssize_t n; (n = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) received.append(chunk, n);
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          core::logLine({"writer" + std::to_string(t), std::to_string(i), filler});
        }
      });
    }
  }
  dup2(savedStderr, STDERR_FILENO);  // the last write end closes: the reader sees the end
  close(savedStderr);
  reader.join();
  close(pipeEnds[0]);

  std::vector<int> next(kThreads, 0);
  const std::regex head(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} writer(\d) (\d+) )");
  std::size_t start = 0;
  int lines = 0;
  for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string text = received.substr(start, end - start);
    std::smatch parts;
    std::size_t headEnd = text.find(" x");
    ASSERT_NE(headEnd, std::string::npos) << text.substr(0, 80);
    std::string headText = text.substr(0, headEnd + 1);
    ASSERT_TRUE(std::regex_match(headText, parts, head)) << headText;
    EXPECT_TRUE(text.compare(headEnd + 1, std::string::npos, filler) == 0) << headText;
    int writer = std::stoi(parts[1]);
    EXPECT_EQ(std::stoi(parts[2]), next[writer]++);
    ++lines;
  }
  EXPECT_EQ(start, received.size());
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
