#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

namespace core {

enum class ParseUntil { headerDone, messageDone };

// Parses what earlier reads have already brought, as Beast's reads would, but at once: a Beast
// read that finds all it needs in the buffer still completes by a round through the event loop.
// Gives http::error::need_more when the parser needs bytes not read yet; a read takes over then.
template <bool isRequest>
boost::system::error_code parseBuffered(boost::beast::http::basic_parser<isRequest>& parser,
                                        boost::beast::flat_buffer& buffer, ParseUntil until) {
  namespace http = boost::beast::http;
  while (until == ParseUntil::headerDone ? !parser.is_header_done() : !parser.is_done()) {
    if (buffer.size() == 0) return http::error::need_more;
    boost::system::error_code error;
    std::size_t used = parser.put(buffer.data(), error);
    buffer.consume(used);
    if (error) return error;
    if (used == 0) return http::error::need_more;
  }
  return {};
}

}  // namespace core
