/*
 * Takes Beast's callbacks in the order an answer is parsed. Header fields come before the body, so
 * the encoding is already known when the body's collector is made.
 */
#include "net/answer_parser.hpp"

namespace net {
namespace http = boost::beast::http;

void AnswerParser::on_response_impl(int status, Text, int, boost::system::error_code& error) {
  status_ = status;
  error = {};
}

void AnswerParser::on_field_impl(http::field name, Text, Text value,
                                 boost::system::error_code& error) {
  error = {};
  // Copied: the read buffer may move before the call is done with them. Only the first of each
  // counts.
  if (name == http::field::location && !locationSeen_) {
    locationSeen_ = true;
    location_.assign(value.data(), value.size());
  } else if (name == http::field::content_encoding && !encodingSeen_) {
    encodingSeen_ = true;
    contentEncoding_.assign(value.data(), value.size());
  }
}

void AnswerParser::on_body_init_impl(const boost::optional<std::uint64_t>&,
                                     boost::system::error_code& error) {
  body_.emplace(contentEncoding_, keptBytes_);
  error = {};
}

std::size_t AnswerParser::on_body_impl(Text bytes, boost::system::error_code& error) {
  error = {};
  body_->append(std::string_view(bytes.data(), bytes.size()));
  // Reports every byte as consumed, even those the collector drops past its limit; a smaller
  // number would tell Beast that the rest is still to be taken.
  return bytes.size();
}

}  // namespace net
