#pragma once

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "server/request_parser.hpp"

namespace server {

// The token that callers of the routes must send as "Authorization: Bearer <token>". Only its
// digest is kept; presented tokens are compared by digest in constant time, so neither the
// token's bytes nor its length show in the time an answer takes.
class BearerToken {
 public:
  explicit BearerToken(std::string_view token);

  // Why a request's Authorization header does not carry the token; nothing when it does. Takes
  // how many Authorization fields came and the first one's value.
  std::optional<std::string_view> refusal(std::size_t fields, std::string_view first) const;

 private:
  std::array<unsigned char, 32> digest_;
};

// Whether a request to a route may run: it carries the required token, or none is required
// (null). A refusal is counted and logged as one line that names the path and the caller's
// address, never a token.
bool admitted(const BearerToken* required, const RequestParser& request,
              const boost::asio::ip::tcp::socket& socket);

}  // namespace server
