/*
 * Builds up an answer body piece by piece, copying the pieces as sent or passing them through zlib
 * when the encoding names gzip. The choice is made once, in the constructor, and whether an
 * inflater exists records it. Decoding state lives on between calls to append, so pieces may be
 * cut anywhere but must come in the order received.
 */
#include "net/answer_body.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace net {

// Held by pointer because zlib's state refers back to its z_stream: moving an AnswerBody must
// leave the stream at the same address.
struct AnswerBody::Inflater {
  z_stream stream{};
  bool started = false;
  bool failed = false;

  Inflater() {
    // 16 + MAX_WBITS: a gzip wrapper, not a zlib one.
    started = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK;
    failed = !started;
  }
  ~Inflater() {
    if (started) inflateEnd(&stream);
  }
};

namespace {

bool isGzip(std::string_view encoding) {
  auto trimmed = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  encoding = trimmed(encoding);
  return encoding.size() == 4 && std::equal(encoding.begin(), encoding.end(), "gzip",
                                            [](char a, char b) { return std::tolower(a) == b; });
}

}  // namespace

AnswerBody::AnswerBody(std::string_view contentEncoding, std::size_t keptBytes)
    : keptBytes_(keptBytes) {
  if (isGzip(contentEncoding)) inflater_ = std::make_unique<Inflater>();
}

AnswerBody::~AnswerBody() = default;
AnswerBody::AnswerBody(AnswerBody&&) noexcept = default;
AnswerBody& AnswerBody::operator=(AnswerBody&&) noexcept = default;

void AnswerBody::keep(std::string_view decoded) {
  // The min keeps the unsigned subtraction from wrapping. With 10 bytes allowed and 8 kept, a
  // piece of 5 adds its first 2.
  std::size_t room = keptBytes_ - std::min(keptBytes_, kept_.size());
  kept_.append(decoded.substr(0, room));
}

void AnswerBody::append(std::string_view bytes) {
  if (!inflater_) {
    keep(bytes);
    return;
  }
  z_stream& z = inflater_->stream;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::array<char, 4096> out;
  // Once the kept part is full, decoding stops: the rest would be dropped anyway.
  while (!inflater_->failed && z.avail_in > 0 && kept_.size() < keptBytes_) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_NO_FLUSH);
    // Kept before rc is examined, so bytes decoded ahead of an error still count.
    keep(std::string_view(out.data(), out.size() - z.avail_out));
    if (rc == Z_STREAM_END) {
      // Concatenated gzip members are decoded one after another.
      if (inflateReset(&z) != Z_OK) inflater_->failed = true;
    } else if (rc != Z_OK) {
      inflater_->failed = true;
    }
  }
}

}  // namespace net
