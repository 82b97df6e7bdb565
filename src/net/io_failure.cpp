/*
 * Turns the error code of a failed connection step into log text: time-outs and closed connections
 * first, then other HTTP parser errors, then the system's own message.
 */
#include "net/io_failure.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

namespace net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string ioFailureText(const boost::system::error_code& error, std::string_view step) {
  std::string when = " while " + std::string(step);
  if (error == beast::error::timeout) return "timed out (5 s call limit)" + when;
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
      error == http::error::end_of_stream || error == http::error::partial_message) {
    return "connection closed by the server" + when;
  }
  // Any parser error names the category; `end_of_stream` and `partial_message` share it, so they
  // are tested above.
  if (error.category() == http::make_error_code(http::error::bad_method).category()) {
    return "malformed answer (" + error.message() + ")";
  }
  return error.message() + when;
}

}  // namespace net
