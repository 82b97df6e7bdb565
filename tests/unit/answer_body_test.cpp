#include "net/answer_body.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "net/answer_reader.hpp"
#include "net/hop.hpp"
#include "support/piece_stream.hpp"

namespace net {
namespace {

std::string gzipped(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The body arrives in pieces of `piece` bytes, as reads deliver it.
std::string collect(std::string_view encoding, const std::string& wire, std::size_t piece) {
  AnswerBody body(encoding);
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    body.append(std::string_view(wire).substr(at, piece));
  }
  return body.take();
}

TEST(AnswerBody, DecodesGzipAndKeepsTheFirstMebibyte) {
  const std::string text = R"({"errcode":0,"errmsg":"ok"})";
  const std::string big(kKeptAnswerBytes + 5000, 'x');
  const std::string zipped = gzipped(text);
  struct Case {
    const char* name;
    const char* encoding;
    std::string wire;
    std::string kept;
  } const cases[] = {
      {"plain", "", text, text},
      {"gzip", "gzip", zipped, text},
      {"gzip, any case and spacing", " GZip ", zipped, text},
      {"two gzip members", "gzip", zipped + gzipped("+more"), text + "+more"},
      {"other encodings are kept as sent", "br", zipped, zipped},
      {"plain beyond the bound", "", big, big.substr(0, kKeptAnswerBytes)},
      {"gzip beyond the bound", "gzip", gzipped(big), big.substr(0, kKeptAnswerBytes)},
      {"broken gzip keeps what decoded", "gzip", zipped.substr(0, zipped.size() - 8) + "garbage!",
       text},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      EXPECT_EQ(collect(c.encoding, c.wire, piece), c.kept) << c.name << ", pieces of " << piece;
    }
  }
}

struct Wire {
  std::string head;
  std::string tail = "";  // repeated after the head
  std::size_t tailRepeats = 0;
};

struct ReadOutcome {
  core::Expected<AnswerRead> read;
  std::size_t served;  // bytes the reader took from the peer
};

// Reads one answer from `wire`, served in pieces of `piece` bytes.
ReadOutcome readFrom(const Wire& wire, std::size_t piece,
                     std::size_t keptBytes = kKeptAnswerBytes) {
  boost::asio::io_context io;
  testing_support::PieceStream stream(io.get_executor(), wire.head, wire.tail, wire.tailRepeats,
                                      [piece] { return piece; });
  boost::beast::flat_buffer buffer;
  std::optional<core::Expected<AnswerRead>> read;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        read.emplace(co_await readAnswer(stream, buffer, keptBytes));
      },
      boost::asio::detached);
  io.run();
  EXPECT_LE(buffer.capacity(), kMaxAnswerMetadata);
  return {std::move(*read), stream.served()};
}

constexpr const char* kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(AnswerReader, ChunkMetadataBeyondItsBoundEndsTheBodyWithoutReadingOn) {
  constexpr std::size_t kEndless = 10'000'000;  // a peer that never ends the line
  struct Case {
    const char* name;
    Wire wire;
    std::string body;
  } const cases[] = {
      {"chunk extension", {std::string(kChunkedHead) + "1;", "a", kEndless}, ""},
      {"chunk size", {std::string(kChunkedHead) + "1", "0", kEndless}, ""},
      {"trailer", {std::string(kChunkedHead) + "5\r\nhello\r\n0\r\nX-T: ", "t", kEndless}, "hello"},
      {"trailer lines",
       {std::string(kChunkedHead) + "2\r\nhi\r\n0\r\n", "X: y\r\n", kEndless},
       "hi"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      ReadOutcome outcome = readFrom(c.wire, piece);
      // The header had arrived: the body is cut short, not failed.
      ASSERT_TRUE(outcome.read) << outcome.read.error().text;
      EXPECT_EQ(outcome.read->answer.status, 200);
      EXPECT_EQ(outcome.read->answer.body, c.body);
      EXPECT_FALSE(outcome.read->reusable);
      EXPECT_LT(outcome.served, 2 * kMaxAnswerMetadata + 1024);
    }
  }
}

TEST(AnswerReader, MetadataWithinItsBoundIsRead) {
  const std::string nearBound(kMaxAnswerMetadata - 1024, 'e');
  const std::string trailer = "X-T: " + std::string(kMaxAnswerMetadata - 1024, 't') + "\r\n";
  struct Case {
    const char* name;
    std::string wire;
  } const cases[] = {
      {"chunk extension", std::string(kChunkedHead) + "5;" + nearBound + "\r\nhello\r\n0\r\n\r\n"},
      {"trailer", std::string(kChunkedHead) + "5\r\nhello\r\n0\r\n" + trailer + "\r\n"},
      {"header", "HTTP/1.1 200 OK\r\nX-H: " + nearBound + "\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      ReadOutcome outcome = readFrom({c.wire}, piece);
      ASSERT_TRUE(outcome.read) << outcome.read.error().text;
      EXPECT_EQ(outcome.read->answer.body, "hello");
      EXPECT_TRUE(outcome.read->reusable);
    }
  }
}

TEST(AnswerReader, AConnectionIsReusableOnlyAfterAFinalAnswerAndNothingMore) {
  struct Case {
    const char* name;
    std::string wire;
    long status;
    bool reusable;
  } const cases[] = {
      {"exact length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, true},
      {"after interim answers",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200, true},
      {"bytes after the answer",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", 200, false},
      {"the server closes", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       200, false},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", 200, false},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", 101, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, so that anything after the answer is in the read buffer when it ends.
    ReadOutcome outcome = readFrom({c.wire}, 65536);
    ASSERT_TRUE(outcome.read) << outcome.read.error().text;
    EXPECT_EQ(outcome.read->answer.status, c.status);
    EXPECT_EQ(outcome.read->reusable, c.reusable);
  }
}

// A call that needs little of an answer keeps little of it, after interim answers too; the rest
// is read and dropped, and the connection stays usable.
TEST(AnswerReader, KeepsOfTheBodyWhatTheCallAsksFor) {
  const std::string wire =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
  for (std::size_t piece : {std::size_t{1}, std::size_t{65536}}) {
    SCOPED_TRACE(piece);
    ReadOutcome outcome = readFrom({wire}, piece, 4);
    ASSERT_TRUE(outcome.read) << outcome.read.error().text;
    EXPECT_EQ(outcome.read->answer.body, "0123");
    EXPECT_TRUE(outcome.read->reusable);
  }
}

}  // namespace
}  // namespace net
