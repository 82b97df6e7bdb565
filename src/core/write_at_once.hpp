#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace core {

// Writes what the stream takes at once, without a round through the event loop (which even a
// write that needs no wait costs). Returns true when nothing is left for a wait: all written, or
// failed (`error` says). Returns false when `bytes`, advanced past what was written, still has to
// go by the stream's own write, which ends by the expiry; so does all of it once the expiry has
// passed.
template <class Stream>
bool writeAtOnce(Stream& stream, boost::asio::const_buffer& bytes,
                 boost::system::error_code& error) {
  error = {};
  if (stream.expired()) return false;
  std::size_t written = stream.write_some(bytes, error);
  if (error == boost::asio::error::would_block) {
    error = {};
    return false;
  }
  bytes += written;
  return error || bytes.size() == 0;
}

}  // namespace core
