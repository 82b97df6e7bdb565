#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace server {

// How a request header framed its body, as far as the fields say.
struct BodyFraming {
  std::size_t lengths = 0;        // Content-Length fields
  bool listedLength = false;      // one of them held a list ("5, 5")
  bool transferEncoding = false;  // any Transfer-Encoding field
};

// A caller's request as Beast parses it, with every syntax, framing and size check Beast makes,
// but keeping only what the server reads: the request line, the facts of a few fields and the
// body. No field is stored, so a request costs no allocation per field.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser() = default;

  boost::beast::http::verb method() const { return method_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }
  const BodyFraming& framing() const { return framing_; }
  // Whether the caller keeps the connection, as its first Connection field and its version say
  // (other Connection and Proxy-Connection fields, which the parser's own keep_alive() also
  // weighs, are not read).
  bool keepsAlive() const { return version_ >= 11 ? !connectionClose_ : connectionKeepAlive_; }
  // "Expect: 100-continue", in any case, as the first Expect field.
  bool expectsContinue() const { return expectsContinue_; }
  // The Authorization fields: how many came, and the first one's value.
  std::size_t authorizationFields() const { return authorizationFields_; }
  std::string_view authorization() const { return authorization_; }
  // The body as far as it has been parsed (chunked bodies decoded).
  const std::string& body() const { return body_; }

 private:
  using Text = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, Text methodText, Text target, int version,
                       boost::system::error_code& error) override;
  void on_response_impl(int, Text, int, boost::system::error_code&) override {}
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

  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  std::string target_;  // copied: the read buffer may move before the server is done with it
  unsigned version_ = 0;
  BodyFraming framing_;
  bool connectionSeen_ = false;
  bool connectionClose_ = false;
  bool connectionKeepAlive_ = false;
  bool expectsContinue_ = false;
  bool expectSeen_ = false;
  std::size_t authorizationFields_ = 0;
  std::string authorization_;
  std::string body_;
};

}  // namespace server
