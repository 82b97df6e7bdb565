#include "server/request_framing.hpp"

namespace server {
namespace http = boost::beast::http;

bool hasUnambiguousFraming(const http::request_parser<http::string_body>& parser) {
  const auto& header = parser.get();
  std::size_t lengths = header.count(http::field::content_length);
  // The parser takes the body as chunked only when chunked is the last coding, and once.
  if (header.count(http::field::transfer_encoding) > 0) return parser.chunked() && lengths == 0;
  if (lengths > 1) return false;
  return lengths == 0 || header[http::field::content_length].find(',') == std::string_view::npos;
}

}  // namespace server
