/*
 * Checks the text server::adminAnswer builds for a method, a target, a keep-alive flag and a
 * readiness flag. One table compares whole answers, less their Date header, for the probes, a
 * wrong method and unknown paths. The metrics page is checked by its content type, its length and
 * one metric family. Readiness comes in as an argument, so no listener has to run.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "server/admin_listener.hpp"

namespace {

using boost::beast::http::verb;

// The date changes with the clock. The pattern stops at the line's "\r", so only that header goes
// and the rest can be compared byte for byte.
std::string withoutDate(std::string answer) {
  return std::regex_replace(answer, std::regex("Date: [^\r]*\r\n"), "");
}

TEST(AdminAnswer, HealthReadinessAndWhatElseComes) {
  // Health does not depend on readiness: "/-/healthy" gives 200 with `ready` false, where
  // "/-/ready" gives 503. A query does not change the match, but a trailing slash does
  // ("/metrics/" is 404). The HEAD answer keeps the length 26 of the text that GET would send.
  const struct {
    verb method;
    std::string target;
    bool keepAlive;
    bool ready;  // the main listener accepts
    std::string answer;
  } cases[] = {
      {verb::get, "/-/healthy", true, false,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "3\r\n\r\nOK\n"},
      {verb::get, "/-/ready", true, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "3\r\n\r\nOK\n"},
      {verb::get, "/-/ready?probe=1", false, false,
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 26\r\n\r\nnot accepting connections\n"},
      {verb::head, "/-/ready", true, false,
       "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 26\r\n\r\n"},
      {verb::post, "/-/healthy", true, true,
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Allow: GET, HEAD\r\nContent-Length: 23\r\n\r\n405 method not allowed\n"},
      {verb::get, "/wx", true, true,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 19\r\n\r\n404 page not found\n"},
      {verb::get, "/metrics/", true, true,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 19\r\n\r\n404 page not found\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withoutDate(server::adminAnswer(c.method, c.target, c.keepAlive, c.ready, {})),
              c.answer)
        << c.target;
  }
}

TEST(AdminAnswer, MetricsInTheTextFormat) {
  std::string get = server::adminAnswer(verb::get, "/metrics", true, true, {});
  EXPECT_TRUE(
      get.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; "
                      "charset=utf-8\r\n"));
  // The 4 steps over the "\r\n\r\n" that ends the header, to the first body byte.
  std::size_t bodyStart = get.find("\r\n\r\n") + 4;
  std::smatch length;
  // Must stop the test on failure: without a match length[1] is empty and std::stoul would throw.
  ASSERT_TRUE(std::regex_search(get, length, std::regex("Content-Length: (\\d+)\r\n")));
  EXPECT_EQ(std::stoul(length[1]), get.size() - bodyStart);
  EXPECT_TRUE(get.find("\n# TYPE process_open_fds gauge\n") != std::string::npos);
  std::string head = server::adminAnswer(verb::head, "/metrics", true, true, {});
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
}

}  // namespace
