#pragma once

#include <chrono>
#include <cstddef>

namespace server {

// What one inbound connection may take of the service. Every bound a caller meets is here, so a
// caller that sends slowly, too much or nothing at all holds a descriptor and memory only so long.
struct ConnectionLimits {
  using Duration = std::chrono::milliseconds;

  std::size_t maxHeader = 64 * 1024;      // the request line and header fields
  std::size_t maxBody = 4 * 1024 * 1024;  // body bytes; chunk framing is bounded by the buffer
  // Bytes read but not yet parsed: a header, one chunk-size line with its extensions, or the
  // trailer section has to fit, so this bounds each of them too.
  std::size_t maxReadBuffer = 64 * 1024;

  Duration header{60'000};    // from a request's first byte until its header is complete
  Duration bodyWait{60'000};  // the longest wait for more body bytes
  Duration body{120'000};     // the whole body, from the end of the header, however it trickles
  Duration idle{75'000};      // waiting for a request, on a new or a kept connection
  Duration write{60'000};     // writing one answer to a caller that does not read

  // After the last answer: how long, and how much, is read and dropped before the close, so that
  // unread bytes do not turn the close into a reset that destroys the answer.
  Duration closeLinger{500};
  std::size_t maxLingerBytes = 256 * 1024;

  // The same limits with the caller-facing times (header to write) multiplied by factor.
  ConnectionLimits scaledBy(double factor) const;
};

}  // namespace server
