#pragma once

// An in-memory stream for tests and fuzzers of code that reads from a peer: it serves scripted
// bytes to reads in pieces of chosen sizes, then the end of the stream. Writes are taken whole
// and dropped.

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace testing_support {

class PieceStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  // Serves `head`, then `tail` repeated `tailRepeats` times; each read gets at most
  // `nextPiece()` bytes (at least one).
  PieceStream(executor_type executor, std::string head, std::string tail, std::size_t tailRepeats,
              std::function<std::size_t()> nextPiece)
      : executor_(std::move(executor)),
        head_(std::move(head)),
        tail_(std::move(tail)),
        size_(head_.size() + tail_.size() * tailRepeats),
        nextPiece_(std::move(nextPiece)) {}

  executor_type get_executor() const { return executor_; }

  // Bytes handed to reads so far, and in all.
  std::size_t served() const { return served_; }
  std::size_t size() const { return size_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& buffers) {
          std::size_t n = fill(buffers);
          boost::system::error_code error;
          if (n == 0 && boost::asio::buffer_size(buffers) > 0) error = boost::asio::error::eof;
          boost::asio::post(executor_, boost::asio::append(std::move(handler), error, n));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          boost::system::error_code none;
          boost::asio::post(executor_, boost::asio::append(std::move(handler), none,
                                                           boost::asio::buffer_size(buffers)));
        },
        token, buffers);
  }

 private:
  char at(std::size_t offset) const {
    return offset < head_.size() ? head_[offset] : tail_[(offset - head_.size()) % tail_.size()];
  }

  template <class MutableBuffers>
  std::size_t fill(const MutableBuffers& buffers) {
    std::size_t room = std::max<std::size_t>(1, nextPiece_());
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer piece = *it;
      char* out = static_cast<char*>(piece.data());
      std::size_t take = std::min({piece.size(), room - n, size_ - served_});
      for (std::size_t i = 0; i < take; ++i) out[i] = at(served_ + i);
      served_ += take;
      n += take;
      if (n == room || served_ == size_) break;
    }
    return n;
  }

  executor_type executor_;
  std::string head_;
  std::string tail_;
  std::size_t size_;
  std::function<std::size_t()> nextPiece_;
  std::size_t served_ = 0;
};

}  // namespace testing_support
