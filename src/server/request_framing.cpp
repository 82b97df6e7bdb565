#include "server/request_framing.hpp"

#include <string_view>

namespace server {
namespace http = boost::beast::http;

bool hasUnambiguousFraming(const http::request_parser<http::string_body>& parser) {
  // One walk over the fields in their order: each lookup by name would search the field set.
  std::size_t lengths = 0;
  bool listedLength = false;
  bool transferEncoding = false;
  for (const auto& field : parser.get()) {
    if (field.name() == http::field::content_length) {
      ++lengths;
      listedLength = listedLength || field.value().find(',') != std::string_view::npos;
    } else if (field.name() == http::field::transfer_encoding) {
      transferEncoding = true;
    }
  }
  // The parser takes the body as chunked only when chunked is the last coding, and once.
  if (transferEncoding) return parser.chunked() && lengths == 0;
  return lengths == 0 || (lengths == 1 && !listedLength);
}

}  // namespace server
