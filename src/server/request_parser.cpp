/*
 * Callbacks that Beast's parser makes while it reads a request: the request line, then each field
 * in turn, then the body in pieces. They copy what is needed into members, as the views they get
 * point into the read buffer, and clear `error` so that parsing goes on. Of repeated Connection,
 * Expect or Authorization fields the first one's value counts, while the framing facts add up over
 * all fields.
 */
#include "server/request_parser.hpp"

#include <algorithm>
#include <boost/beast/http/rfc7230.hpp>
#include <cctype>

namespace server {
namespace http = boost::beast::http;
namespace {

// Room made for a declared length at once; a longer body grows as it comes, within the body limit.
constexpr std::uint64_t kReservedBody = 64 * 1024;

// `lower` must be lower case already, as only `text` is folded.
bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

}  // namespace

void RequestParser::on_request_impl(http::verb method, Text, Text target, int version,
                                    boost::system::error_code& error) {
  method_ = method;
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
  error = {};
}

void RequestParser::on_field_impl(http::field name, Text, Text value,
                                  boost::system::error_code& error) {
  error = {};
  switch (name) {
    case http::field::content_length:
      ++framing_.lengths;
      framing_.listedLength = framing_.listedLength || value.find(',') != Text::npos;
      break;
    case http::field::transfer_encoding:
      framing_.transferEncoding = true;
      break;
    case http::field::connection:
      // The flag marks the first field, not the two results: after "Connection: upgrade" both are
      // false, yet a later "close" must not count.
      if (!connectionSeen_) {
        http::token_list tokens(value);
        connectionClose_ = tokens.exists("close");
        connectionKeepAlive_ = tokens.exists("keep-alive");
      }
      connectionSeen_ = true;
      break;
    case http::field::expect:
      if (!expectSeen_) expectsContinue_ = equalsIgnoringCase(value, "100-continue");
      expectSeen_ = true;
      break;
    case http::field::authorization:
      // Post-increment: the first field sees 0 and is stored, later ones only raise the count.
      if (authorizationFields_++ == 0) authorization_.assign(value.data(), value.size());
      break;
    default:
      break;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      boost::system::error_code& error) {
  error = {};
  // A declared length of 10 MiB reserves only 64 KiB here, so a header alone cannot claim much
  // memory.
  if (length) body_.reserve(static_cast<std::size_t>(std::min(*length, kReservedBody)));
}

std::size_t RequestParser::on_body_impl(Text bytes, boost::system::error_code& error) {
  error = {};
  body_.append(bytes.data(), bytes.size());
  return bytes.size();
}

}  // namespace server
