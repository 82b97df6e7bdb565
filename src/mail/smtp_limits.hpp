#pragma once

#include <chrono>
#include <cstddef>

namespace mail {

// No SMTP server can hold a request for ever: each step of a conversation has a deadline.
inline constexpr std::chrono::seconds kConnectTimeout{30};    // name lookup and TCP connect
inline constexpr std::chrono::seconds kHandshakeTimeout{30};  // the TLS handshake
inline constexpr std::chrono::seconds kReplyTimeout{30};      // each reply, all of its lines
inline constexpr std::chrono::seconds kWriteTimeout{30};      // each write of kWriteChunkBytes

// Writes are split so that a slow but moving server is not cut off by one large message.
inline constexpr std::size_t kWriteChunkBytes = 64 * 1024;

// No SMTP server can fill the memory either.
inline constexpr std::size_t kMaxReplyLineBytes = 64 * 1024;  // line end included
inline constexpr std::size_t kMaxReplyLines = 100;

// The deadlines of one delivery; tests shorten them.
struct SmtpLimits {
  std::chrono::milliseconds connect = kConnectTimeout;
  std::chrono::milliseconds handshake = kHandshakeTimeout;
  std::chrono::milliseconds reply = kReplyTimeout;
  std::chrono::milliseconds write = kWriteTimeout;
};

}  // namespace mail
