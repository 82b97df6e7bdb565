/*
 * Opens real sockets through server::listenOn and compares the bound address, or the full error
 * text, with a table row. The first test asks for port 0, so the system picks a free port and the
 * cases cannot collide with a running service. The second expects each row to fail with a text
 * that names both host and port.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "server/listener.hpp"

namespace {

TEST(ListenOn, OneAddressOrEveryInterface) {
  boost::asio::io_context io;
  const struct {
    std::string host;
    std::string bound;  // the address the socket is bound to
  } cases[] = {
      {"", "::"},     {"127.0.0.1", "127.0.0.1"}, {"0.0.0.0", "0.0.0.0"},
      {"::1", "::1"}, {"[::1]", "::1"},
  };
  for (const auto& c : cases) {
    auto acceptor = server::listenOn(io, c.host, "0");
    // A failed bind must stop the test here, because the next lines read through acceptor.
    ASSERT_TRUE(acceptor) << c.host << ": " << acceptor.error().text;
    EXPECT_EQ(acceptor->local_endpoint().address().to_string(), c.bound) << c.host;
    EXPECT_NE(acceptor->local_endpoint().port(), 0);
  }
}

TEST(ListenOn, ErrorsNameTheAddress) {
  boost::asio::io_context io;
  const struct {
    std::string host;
    std::string port;
    std::string error;
  } cases[] = {
      {"localhost", "8080", "listen tcp localhost:8080: not an IP address"},
      {"127.0.0.1.", "8080", "listen tcp 127.0.0.1.:8080: not an IP address"},
      {"1.2.3", "8080", "listen tcp 1.2.3:8080: not an IP address"},
      {"127.0.0.1:80", "8080", "listen tcp [127.0.0.1:80]:8080: not an IP address"},
      {"[::1", "8080", "listen tcp [::1:8080: not an IP address"},
      {"::1", "65536", "listen tcp [::1]:65536: invalid port"},
      {"[::1]", "nope", "listen tcp [::1]:nope: unknown port"},
      {"127.0.0.1", "1:2", "listen tcp 127.0.0.1:1:2: address :1:2: too many colons"},
      // An address of no interface here (TEST-NET-1).
      {"192.0.2.1", "8080", "listen tcp 192.0.2.1:8080: Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    auto acceptor = server::listenOn(io, c.host, c.port);
    ASSERT_FALSE(acceptor) << c.host;
    // A host with a colon is shown in brackets, so ::1 becomes [::1]:65536, while one that already
    // opens with a bracket gets no second one.
    EXPECT_EQ(acceptor.error().text, c.error);
  }
}

}  // namespace
