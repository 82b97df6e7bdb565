#pragma once

#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

namespace core {

// Whether an HTTP read failed on what the peer sent (bad syntax, too much of it) rather than on
// the peer going away before a whole message had come.
inline bool isHttpSyntaxError(const boost::system::error_code& error) {
  namespace http = boost::beast::http;
  return error.category() == http::make_error_code(http::error::bad_method).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

}  // namespace core
