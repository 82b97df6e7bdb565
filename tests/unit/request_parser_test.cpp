// The server's request parser keeps no fields: what it keeps of them must be what Beast's own
// parser, which stores every field, gives for the same bytes, however they arrive.
#include "server/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>

#include "server/request_framing.hpp"

namespace server {
namespace {

namespace http = boost::beast::http;

// What the server reads of a request.
struct Facts {
  // When this is set, both builders return at once and the other members keep their defaults, so
  // failed requests are compared by error code alone.
  boost::system::error_code error;
  http::verb method = http::verb::unknown;
  std::string target;
  // Beast's number form: 11 for HTTP/1.1, 10 for HTTP/1.0.
  unsigned version = 0;
  bool keepAlive = false;
  bool chunked = false;
  // How many Content-Length fields came, not their value; two equal ones still count as 2.
  std::size_t lengths = 0;
  // True when a Content-Length value holds a comma, as in "5, 5", which is one field with two
  // lengths.
  bool listedLength = false;
  bool transferEncoding = false;
  bool expectsContinue = false;
  std::size_t authorizations = 0;
  // The first field's value when there are several: "Bearer a" for the row that sends a and then
  // b, with authorizations at 2.
  std::string authorization;
  std::string body;

  bool operator==(const Facts&) const = default;
};

// GoogleTest prints both sides through this when they differ, so a member left out here could fail
// a comparison without showing why.
std::ostream& operator<<(std::ostream& out, const Facts& f) {
  return out << "error=" << f.error.message() << " method=" << http::to_string(f.method)
             << " target=" << f.target << " version=" << f.version << " keepAlive=" << f.keepAlive
             << " chunked=" << f.chunked << " lengths=" << f.lengths << " listed=" << f.listedLength
             << " te=" << f.transferEncoding << " continue=" << f.expectsContinue
             << " authorizations=" << f.authorizations << " authorization=" << f.authorization
             << " body=" << f.body;
}

// Feeds the bytes `piece` at a time, as reads would bring them, to the end of the message. Before
// each put, the storage is written anew, bytes already parsed included, as a read into a buffer
// that moved would leave it: nothing the parser keeps may point into it.
template <class Parser>
boost::system::error_code parseInPieces(Parser& parser, const std::string& bytes,
                                        std::size_t piece) {
  // Both parsers get the same small limits, which the rows with a 2000-byte Host value, chunk
  // extension or body exceed.
  parser.header_limit(1024);
  parser.body_limit(1024);
  // Bytes handed over but not yet consumed. They are offered again from the front, together with
  // whatever is added later.
  std::string pending;
  std::string storage(bytes.size(), 'Z');
  std::size_t given = 0;
  while (!parser.is_done()) {
    std::size_t used = 0;
    if (!pending.empty()) {
      // The fill of Z removes the old text first, so a view kept from an earlier put reads changed
      // bytes and the comparison fails.
      storage.assign(bytes.size(), 'Z');
      storage.replace(0, pending.size(), pending);
      boost::system::error_code error;
      used = parser.put(boost::asio::buffer(storage.data(), pending.size()), error);
      pending.erase(0, used);
      // need_more only says that the bytes so far end too early, so the loop goes on; any other
      // error is the result.
      if (error && error != http::error::need_more) return error;
    }
    // New bytes are added only when the parser made no progress; after progress it first gets
    // another try at the rest. If nothing is used with 7-byte pieces, pending grows to 7, 14, 21
    // and so on.
    if (used == 0) {
      // With everything given and nothing consumed, another round would change nothing, so this
      // return is what ends the loop for a cut-off message.
      if (given == bytes.size()) return http::error::partial_message;
      // The last piece may be shorter. piece must be at least 1, or given would never advance.
      std::size_t n = std::min(piece, bytes.size() - given);
      pending.append(bytes, given, n);
      given += n;
    }
  }
  return {};
}

Facts ours(const std::string& bytes, std::size_t piece) {
  RequestParser parser;
  Facts f;
  f.error = parseInPieces(parser, bytes, piece);
  if (f.error) return f;
  f.method = parser.method();
  // Copied, because the parser is destroyed on return while Facts lives on.
  f.target = std::string(parser.target());
  f.version = parser.version();
  f.keepAlive = parser.keepsAlive();
  f.chunked = parser.chunked();
  f.lengths = parser.framing().lengths;
  f.listedLength = parser.framing().listedLength;
  f.transferEncoding = parser.framing().transferEncoding;
  f.expectsContinue = parser.expectsContinue();
  f.authorizations = parser.authorizationFields();
  f.authorization = std::string(parser.authorization());
  f.body = parser.body();
  return f;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, so a char goes through unsigned
  // char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Works out from the stored fields what RequestParser reports directly, and so serves as the
// reference for ours().
Facts beasts(const std::string& bytes, std::size_t piece) {
  http::request_parser<http::string_body> parser;
  Facts f;
  f.error = parseInPieces(parser, bytes, piece);
  if (f.error) return f;
  const auto& request = parser.get();
  f.method = request.method();
  f.target = std::string(request.target());
  f.version = request.version();
  f.keepAlive = request.keep_alive();
  f.chunked = parser.chunked();
  for (const auto& field : request) {
    if (field.name() == http::field::content_length) {
      ++f.lengths;
      f.listedLength = f.listedLength || field.value().find(',') != std::string_view::npos;
    }
    if (field.name() == http::field::transfer_encoding) f.transferEncoding = true;
  }
  // find gives the first Expect field, so a request with "something" followed by "100-continue"
  // does not count as expecting one.
  auto expect = request.find(http::field::expect);
  f.expectsContinue = expect != request.end() && lower(expect->value()) == "100-continue";
  auto [first, last] = request.equal_range(http::field::authorization);
  f.authorizations = static_cast<std::size_t>(std::distance(first, last));
  // Without an Authorization field the range is empty and first must not be dereferenced; the
  // string then stays empty.
  if (first != last) f.authorization = std::string(first->value());
  f.body = request.body();
  return f;
}

// Ends after the Host line without the blank line, so each case adds its own fields and then the
// closing "\r\n".
const std::string kHead = "POST /dingding?x=1 HTTP/1.1\r\nHost: relay\r\n";

TEST(RequestParser, KeepsWhatBeastsParserStoresForTheSameBytes) {
  const std::string cases[] = {
      kHead + "Content-Length: 5\r\n\r\nhello",
      kHead +
          "Transfer-Encoding: chunked\r\n\r\n2;ext=\"a b\"\r\nhe\r\n3\r\nllo\r\n0\r\nX-T: "
          "1\r\n\r\n",
      kHead + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      kHead + "Transfer-Encoding: chunked, gzip\r\n\r\nhello",
      kHead + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello",
      kHead + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello",
      kHead + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
      kHead + "Content-Length: 5, 5\r\n\r\nhello",
      kHead + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      kHead + "Content-Length: x\r\n\r\n",
      kHead + "Expect: 100-Continue\r\nContent-Length: 2\r\n\r\n{}",
      kHead + "Expect: something\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
      kHead + "Authorization: Bearer a\r\nAuthorization: Bearer b\r\n\r\n",
      // A folded value exists only in a scratch copy while the field is parsed.
      kHead + "Authorization: Bearer\r\n  token-on-the-next-line\r\n\r\n",
      kHead + "Connection: close\r\n\r\n",
      kHead + "Connection: keep-alive\r\nConnection: close\r\n\r\n",
      kHead + "Proxy-Connection: close\r\n\r\n",
      "GET /wx HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
      "GET /wx HTTP/1.0\r\n\r\n",
      "HEAD /" + std::string(300, 'a') + " HTTP/1.1\r\n\r\n",
      "POST /wx HTTP/1.1\r\nBad Field: x\r\n\r\n",
      "POST /wx HTTP/1.1\r\nHost: " + std::string(2000, 'h') + "\r\n\r\n",
      kHead + "Transfer-Encoding: chunked\r\n\r\n" + "1;" + std::string(2000, 'e') + "\r\n",
      kHead + "Content-Length: 2000\r\n\r\n" + std::string(2000, 'b'),
  };
  for (const std::string& bytes : cases) {
    // The whole message at once, then every possible split, then cuts that fall at varying places
    // in the lines. The sizes are spelled as std::size_t because the braced list needs one element
    // type.
    for (std::size_t piece : {bytes.size(), std::size_t{1}, std::size_t{7}}) {
      EXPECT_EQ(ours(bytes, piece), beasts(bytes, piece))
          << "in pieces of " << piece << ": " << bytes.substr(0, 120);
    }
  }
}

TEST(RequestParser, FramingIsUnambiguousOnlyOneWay) {
  // The body's end must follow from one source: no length field at all, one Content-Length with a
  // single value, or chunked named once and last. Repeating the same length is still refused,
  // whether in two fields or in one list.
  const struct {
    std::string fields;
    bool unambiguous;
  } cases[] = {
      {"", true},
      {"Content-Length: 2\r\n", true},
      {"Transfer-Encoding: chunked\r\n", true},
      {"Transfer-Encoding: gzip, chunked\r\n", true},
      {"Transfer-Encoding: chunked, gzip\r\n", false},
      {"Transfer-Encoding: identity\r\n", false},
      {"Transfer-Encoding: chunked, chunked\r\n", false},
      {"Content-Length: 2\r\nContent-Length: 2\r\n", false},
      {"Content-Length: 2, 2\r\n", false},
  };
  for (const auto& c : cases) {
    RequestParser parser;
    boost::system::error_code error;
    // A named string, since the buffer passed to put only refers to its bytes.
    const std::string header = kHead + c.fields + "\r\n";
    parser.put(boost::asio::buffer(header), error);
    // No body follows the header, so need_more is as good as success here.
    ASSERT_TRUE(!error || error == http::error::need_more) << c.fields << error.message();
    ASSERT_TRUE(parser.is_header_done()) << c.fields;
    EXPECT_EQ(hasUnambiguousFraming(parser), c.unambiguous) << c.fields;
  }
}

}  // namespace
}  // namespace server
