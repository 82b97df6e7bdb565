// Reads arbitrary bytes as an HTTP/1.1 answer (chunked or not, gzip or not), served in pieces of
// arbitrary sizes. Input: a seed for the piece sizes, a repeat count and a tail length, then the
// wire bytes, whose tail is served that many times more (so that small inputs reach the bounds).
// Checks that nothing crashes, that the kept body and the read buffer keep to their bounds, that
// the answer read does not depend on how the bytes were cut into pieces, and that its status and
// Location are those Beast's own parser, which stores every field, finds in the same bytes.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "net/answer_reader.hpp"
#include "support/piece_stream.hpp"

namespace {

void require(bool sound) {
  if (!sound) std::abort();
}

struct Outcome {
  bool failed = false;
  std::string text;    // status, location and body
  std::string header;  // status and location
};

// The final answer's status and Location as Beast's parser stores them, or nothing when its
// header does not parse.
std::optional<std::string> referenceHeader(const std::string& bytes) {
  namespace http = boost::beast::http;
  std::string_view rest = bytes;
  while (true) {
    http::response_parser<http::string_body> parser;
    parser.header_limit(net::kMaxAnswerMetadata);
    parser.body_limit(boost::none);
    parser.eager(false);
    boost::system::error_code error;
    std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
    if (error || !parser.is_header_done()) return std::nullopt;
    rest.remove_prefix(used);
    int status = parser.get().result_int();
    if (status / 100 == 1 && status != 101) continue;
    auto location = parser.get().find(http::field::location);
    return std::to_string(status) + "\n" +
           (location == parser.get().end() ? std::string() : std::string(location->value()));
  }
}

Outcome readInPieces(const std::string& head, const std::string& tail, std::size_t repeats,
                     std::function<std::size_t()> nextPiece) {
  boost::asio::io_context io;
  testing_support::PieceStream stream(io.get_executor(), head, tail, repeats, std::move(nextPiece));
  boost::beast::flat_buffer buffer;
  std::optional<core::Expected<net::AnswerRead>> read;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        read.emplace(co_await net::readAnswer(stream, buffer));
      },
      boost::asio::detached);
  io.run();
  require(read.has_value());
  require(buffer.capacity() <= net::kMaxAnswerMetadata);
  if (!*read) return {true, "", ""};
  const net::HopAnswer& answer = (*read)->answer;
  require(answer.body.size() <= net::kKeptAnswerBytes);
  std::string header = std::to_string(answer.status) + "\n" + answer.location;
  return {false, header + "\n" + answer.body, header};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  std::uint32_t state = data[0] * 2654435761u + 1;
  std::size_t repeats = data[1] * std::size_t{64};
  std::string wire(reinterpret_cast<const char*>(data) + 3, size - 3);
  std::string tail = wire.substr(wire.size() - std::min<std::size_t>(wire.size(), data[2] % 64));
  if (tail.empty()) repeats = 0;

  auto arbitrary = [&state]() -> std::size_t {
    state = state * 1664525u + 1013904223u;
    std::uint32_t draw = state >> 8;
    return draw % 4 == 0 ? 1 + draw % 8 : 1 + draw % 70000;
  };
  Outcome pieces = readInPieces(wire, tail, repeats, arbitrary);
  Outcome whole = readInPieces(wire, tail, repeats, [] { return std::size_t{1} << 20; });
  // How soon a malformed header is noticed (and so the error's text) depends on where the
  // first piece ends; whether the header failed, and any answer read, do not.
  require(pieces.failed == whole.failed && (pieces.failed || pieces.text == whole.text));
  if (!whole.failed) {
    std::string all = wire;
    for (std::size_t i = 0; i < repeats; ++i) all += tail;
    std::optional<std::string> reference = referenceHeader(all);
    require(reference && *reference == whole.header);
  }
  return 0;
}
