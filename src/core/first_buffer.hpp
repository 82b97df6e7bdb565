#pragma once

#include <boost/asio/buffer.hpp>

namespace core {

// The first non-empty buffer of a sequence: the streams read or write one buffer per call, and
// one that holds no bytes would do nothing.
template <class Buffer, class Buffers>
Buffer firstBuffer(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers);
       it != boost::asio::buffer_sequence_end(buffers); ++it) {
    Buffer buffer(*it);
    if (buffer.size() != 0) return buffer;
  }
  return Buffer();
}

}  // namespace core
