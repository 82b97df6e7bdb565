// Reads arbitrary bytes as an HTTP/1.1 answer (chunked or not, gzip or not), served in pieces of
// arbitrary sizes. Input: a seed for the piece sizes, a repeat count and a tail length, then the
// wire bytes, whose tail is served that many times more (so that small inputs reach the bounds).
// Checks that nothing crashes, that the kept body and the read buffer keep to their bounds, and
// that the answer read does not depend on how the bytes were cut into pieces.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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
  std::string text;  // status, location and body
};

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
  if (!*read) return {true, ""};
  const net::HopAnswer& answer = (*read)->answer;
  require(answer.body.size() <= net::kKeptAnswerBytes);
  return {false, std::to_string(answer.status) + "\n" + answer.location + "\n" + answer.body};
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
  return 0;
}
