#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "net/hop.hpp"

namespace net {

// Collects an answer body as it arrives: decodes it when its Content-Encoding is gzip, keeps the
// first keptBytes of the result and drops the rest. Undecodable gzip ends the kept part where
// decoding failed.
class AnswerBody {
 public:
  explicit AnswerBody(std::string_view contentEncoding, std::size_t keptBytes = kKeptAnswerBytes);
  ~AnswerBody();
  AnswerBody(AnswerBody&&) noexcept;
  AnswerBody& operator=(AnswerBody&&) noexcept;

  void append(std::string_view bytes);
  std::string take() { return std::move(kept_); }

 private:
  struct Inflater;
  void keep(std::string_view decoded);

  std::string kept_;
  std::size_t keptBytes_;
  std::unique_ptr<Inflater> inflater_;  // null: the body is kept as sent
};

}  // namespace net
