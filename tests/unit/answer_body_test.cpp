#include "net/answer_body.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "net/hop.hpp"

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

}  // namespace
}  // namespace net
