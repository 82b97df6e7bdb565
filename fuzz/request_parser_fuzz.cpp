// Parses arbitrary bytes as a caller's request with the server's parser and with Beast's own
// parser, which stores every field, both fed in the same pieces of arbitrary sizes. Input: a seed
// for the piece sizes, then the wire bytes. Checks that nothing crashes and that both agree on
// failure and on everything the server reads: request line, keep-alive, framing, Expect,
// Authorization and body.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "server/request_framing.hpp"
#include "server/request_parser.hpp"

namespace {

namespace http = boost::beast::http;

void require(bool sound) {
  if (!sound) std::abort();
}

// Puts the bytes as reads would bring them; the storage is overwritten before every put, so
// that anything kept pointing into it shows as a difference.
template <class Parser>
bool parse(Parser& parser, const std::string& bytes, std::function<std::size_t()> nextPiece) {
  parser.header_limit(2048);
  parser.body_limit(2048);
  std::string pending;
  std::string storage;
  std::size_t given = 0;
  while (!parser.is_done()) {
    std::size_t used = 0;
    if (!pending.empty()) {
      storage.assign(bytes.size(), '\x7f');
      storage.replace(0, pending.size(), pending);
      boost::system::error_code error;
      used = parser.put(boost::asio::buffer(storage.data(), pending.size()), error);
      pending.erase(0, used);
      if (error && error != http::error::need_more) return false;
    }
    if (used == 0) {
      if (given == bytes.size()) return false;
      std::size_t n = std::min(nextPiece(), bytes.size() - given);
      pending.append(bytes, given, n);
      given += n;
    }
  }
  return true;
}

std::string facts(server::RequestParser& p) {
  const server::BodyFraming& f = p.framing();
  return std::string(http::to_string(p.method())) + " " + std::string(p.target()) + " " +
         std::to_string(p.version()) + " " + std::to_string(p.keepsAlive()) +
         std::to_string(p.chunked()) + std::to_string(f.lengths) + std::to_string(f.listedLength) +
         std::to_string(f.transferEncoding) + std::to_string(p.expectsContinue()) +
         std::to_string(p.authorizationFields()) + " " + std::string(p.authorization()) + "\n" +
         p.body();
}

std::string facts(http::request_parser<http::string_body>& p) {
  const auto& r = p.get();
  std::size_t lengths = 0;
  bool listed = false;
  bool transferEncoding = false;
  for (const auto& field : r) {
    if (field.name() == http::field::content_length) {
      ++lengths;
      listed = listed || field.value().find(',') != std::string_view::npos;
    }
    transferEncoding = transferEncoding || field.name() == http::field::transfer_encoding;
  }
  bool expectsContinue = false;
  if (auto expect = r.find(http::field::expect); expect != r.end()) {
    std::string value(expect->value());
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    expectsContinue = value == "100-continue";
  }
  auto [first, last] = r.equal_range(http::field::authorization);
  return std::string(http::to_string(r.method())) + " " + std::string(r.target()) + " " +
         std::to_string(r.version()) + " " + std::to_string(r.keep_alive()) +
         std::to_string(p.chunked()) + std::to_string(lengths) + std::to_string(listed) +
         std::to_string(transferEncoding) + std::to_string(expectsContinue) +
         std::to_string(std::distance(first, last)) + " " +
         (first == last ? std::string() : std::string(first->value())) + "\n" + r.body();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::uint32_t seed = data[0] * 2654435761u + 1;
  std::string wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto pieces = [](std::uint32_t state) {
    return [state]() mutable -> std::size_t {
      state = state * 1664525u + 1013904223u;
      return 1 + (state >> 8) % 300;
    };
  };
  server::RequestParser ours;
  http::request_parser<http::string_body> beasts;
  bool oursDone = parse(ours, wire, pieces(seed));
  bool beastsDone = parse(beasts, wire, pieces(seed));
  require(oursDone == beastsDone);
  if (oursDone) {
    require(facts(ours) == facts(beasts));
    (void)server::hasUnambiguousFraming(ours);
  }
  return 0;
}
