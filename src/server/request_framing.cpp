#include "server/request_framing.hpp"

namespace server {

bool hasUnambiguousFraming(const RequestParser& parser) {
  const BodyFraming& framing = parser.framing();
  // The parser takes the body as chunked only when chunked is the last coding, and once.
  if (framing.transferEncoding) return parser.chunked() && framing.lengths == 0;
  return framing.lengths == 0 || (framing.lengths == 1 && !framing.listedLength);
}

}  // namespace server
