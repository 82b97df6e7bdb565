#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <optional>
#include <string>
#include <tuple>

#include "core/as_tuple.hpp"
#include "core/buffered_parse.hpp"
#include "core/expected.hpp"
#include "net/answer_parser.hpp"
#include "net/hop.hpp"
#include "net/io_failure.hpp"

namespace net {

// An answer's header may be this long; so may each chunk-size line with its extensions, and the
// trailer, since the read buffer that must hold each of them whole is bounded by it too.
inline constexpr std::size_t kMaxAnswerMetadata = 64 * 1024;

struct AnswerRead {
  HopAnswer answer;
  // The answer ended cleanly, both sides keep the connection, and nothing beyond the answer
  // was read: the connection may carry another exchange.
  bool reusable = false;
};

// Reads one HTTP/1.1 answer, skipping interim answers (100 Continue, 103 Early Hints). Fails
// when the final answer's header does not arrive; once it has, anything that goes wrong only
// cuts the body short. `buffer` holds what was read and not yet parsed; its size is bounded
// here. Of the body, keptBytes are kept.
template <class Stream>
boost::asio::awaitable<core::Expected<AnswerRead>> readAnswer(
    Stream& stream, boost::beast::flat_buffer& buffer, std::size_t keptBytes = kKeptAnswerBytes) {
  namespace http = boost::beast::http;
  buffer.max_size(kMaxAnswerMetadata);
  std::optional<AnswerParser> parser;
  do {
    parser.emplace(keptBytes);
    parser->header_limit(kMaxAnswerMetadata);
    parser->body_limit(boost::none);
    boost::system::error_code error =
        core::parseBuffered(*parser, buffer, core::ParseUntil::headerDone);
    if (error == http::error::need_more) {
      std::tie(error, std::ignore) =
          co_await http::async_read_header(stream, buffer, *parser, core::kAsTuple);
    }
    if (error) co_return core::Error{ioFailureText(error, "waiting for the answer")};
  } while (parser->status() / 100 == 1 && parser->status() != 101);

  AnswerRead read;
  read.answer.status = parser->status();
  read.answer.location = parser->location();
  // Reading the body: its end, whatever the reason.
  boost::system::error_code error =
      core::parseBuffered(*parser, buffer, core::ParseUntil::messageDone);
  if (error == http::error::need_more) {
    std::tie(error, std::ignore) =
        co_await http::async_read(stream, buffer, *parser, core::kAsTuple);
  }
  read.answer.body = parser->takeBody();
  // After a 101 the connection speaks another protocol.
  read.reusable = !error && read.answer.status != 101 && parser->keep_alive() && buffer.size() == 0;
  co_return read;
}

}  // namespace net
