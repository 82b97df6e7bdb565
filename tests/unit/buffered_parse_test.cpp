// Parsing what earlier reads brought: as far as the parser is asked to go, never into the next
// message, and asking for a read only when the bytes run out.
#include "core/buffered_parse.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

namespace core {
namespace {

namespace http = boost::beast::http;

TEST(BufferedParse, GoesAsFarAsAskedAndLeavesTheRestForTheNextMessageOrRead) {
  const std::string header = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n";
  const std::string chunked = "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    ParseUntil until;
    boost::system::error_code expected;
    std::string rest;  // read after a need_more: the parse then goes on from where it stopped
    std::string left;  // in the buffer at the end, unless it failed
    std::string body;
  } const cases[] = {
      {"a whole request", header + "hello", ParseUntil::messageDone, {}, "", "", "hello"},
      {"the header only, when asked for it",
       header + "hello",
       ParseUntil::headerDone,
       {},
       "",
       "hello",
       ""},
      {"a pipelined request is left alone",
       header + "helloGET / HTTP/1.1\r\n",
       ParseUntil::messageDone,
       {},
       "",
       "GET / HTTP/1.1\r\n",
       "hello"},
      {"a body not all read yet", header + "hel", ParseUntil::messageDone, http::error::need_more,
       "lo", "", "hello"},
      {"a header not all read yet", header.substr(0, 20), ParseUntil::messageDone,
       http::error::need_more, header.substr(20) + "hello", "", "hello"},
      {"nothing read yet", "", ParseUntil::messageDone, http::error::need_more, header + "hello",
       "", "hello"},
      {"chunks, all read",
       chunked + "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
       ParseUntil::messageDone,
       {},
       "",
       "",
       "hello"},
      {"a malformed chunk size", chunked + "zz\r\nhe\r\n", ParseUntil::messageDone,
       http::error::bad_chunk, "", "", ""},
  };
  auto append = [](boost::beast::flat_buffer& buffer, const std::string& bytes) {
    buffer.commit(
        boost::asio::buffer_copy(buffer.prepare(bytes.size()), boost::asio::buffer(bytes)));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::request_parser<http::string_body> parser;
    boost::beast::flat_buffer buffer;
    append(buffer, c.bytes);
    boost::system::error_code error = parseBuffered(parser, buffer, c.until);
    EXPECT_EQ(error, c.expected);
    if (error == http::error::need_more) {
      append(buffer, c.rest);
      error = parseBuffered(parser, buffer, c.until);
      EXPECT_FALSE(error) << error.message();
    }
    if (!error) {
      EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), c.left);
      EXPECT_EQ(parser.get().body(), c.body);
    }
  }
}

}  // namespace
}  // namespace core
