#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <optional>
#include <string>

#include "net/answer_body.hpp"

namespace net {

// A chat service's HTTP/1.1 answer as Beast parses it, with every syntax, framing and size check
// Beast makes, but keeping only what a call reads: the status, the Location and the body, which
// goes straight into an AnswerBody (decoded and bounded as it arrives). No field is stored, so an
// answer costs no allocation per field.
class AnswerParser final : public boost::beast::http::basic_parser<false> {
 public:
  // Of the body, keptBytes are kept.
  explicit AnswerParser(std::size_t keptBytes = kKeptAnswerBytes) : keptBytes_(keptBytes) {}

  int status() const { return status_; }
  // The first Location field's value, or empty.
  const std::string& location() const { return location_; }
  // The body as far as it has been parsed; empty before the body began.
  std::string takeBody() { return body_ ? body_->take() : std::string(); }

 private:
  using Text = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, Text, Text, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int status, Text reason, int version,
                        boost::system::error_code& error) override;
  void on_field_impl(boost::beast::http::field name, Text nameText, Text value,
                     boost::system::error_code& error) override;
  void on_header_impl(boost::system::error_code& error) override { error = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code& error) override;
  std::size_t on_body_impl(Text bytes, boost::system::error_code& error) override;
  void on_chunk_header_impl(std::uint64_t, Text, boost::system::error_code& error) override {
    error = {};
  }
  std::size_t on_chunk_body_impl(std::uint64_t, Text bytes,
                                 boost::system::error_code& error) override {
    return on_body_impl(bytes, error);
  }
  void on_finish_impl(boost::system::error_code& error) override { error = {}; }

  std::size_t keptBytes_;
  int status_ = 0;
  bool locationSeen_ = false;
  std::string location_;
  bool encodingSeen_ = false;
  std::string contentEncoding_;  // the first Content-Encoding field's value
  std::optional<AnswerBody> body_;
};

}  // namespace net
