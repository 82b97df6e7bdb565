#pragma once

#include <chrono>
#include <cstddef>

#include "core/alert_bounds.hpp"

namespace mail {

// No SMTP server can hold a request for ever: each step of a conversation has a deadline, and
// the whole conversation has one too, however many steps it takes.
inline constexpr std::chrono::seconds kConnectTimeout{30};    // name lookup and TCP connect
inline constexpr std::chrono::seconds kHandshakeTimeout{30};  // the TLS handshake
inline constexpr std::chrono::seconds kReplyTimeout{30};      // each reply, all of its lines
inline constexpr std::chrono::seconds kWriteTimeout{30};      // each write of kWriteChunkBytes
// From connecting to the last reply: a mail is the one alert whose steps add up past the
// alert limit, so it takes the whole of it.
inline constexpr std::chrono::seconds kMailTimeout = core::kAlertLimit;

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
  std::chrono::milliseconds whole = kMailTimeout;

  SmtpLimits scaledBy(double factor) const {
    auto scale = [factor](std::chrono::milliseconds time) {
      return std::chrono::milliseconds(
          static_cast<std::chrono::milliseconds::rep>(static_cast<double>(time.count()) * factor));
    };
    return {scale(connect), scale(handshake), scale(reply), scale(write), scale(whole)};
  }
};

}  // namespace mail
