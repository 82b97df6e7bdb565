#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "net/answer_body.hpp"

namespace net {

// A message body that goes straight from the read buffer into an AnswerBody, decoded and bounded
// as it arrives, whatever its length.
struct DecodedBody {
  struct value_type {
    std::size_t keptBytes = kKeptAnswerBytes;  // the bound, set before the header is read
    std::optional<AnswerBody> body;            // made once the header has arrived
  };

  class reader {
   public:
    // Made with the parser, before the header has arrived: the decoding is chosen in init.
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>& header, value_type& body) : body_(body) {
      if constexpr (std::is_same_v<Fields, boost::beast::http::fields>) fields_ = &header;
    }

    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& error) {
      std::string_view encoding;
      if (fields_ != nullptr) encoding = (*fields_)[boost::beast::http::field::content_encoding];
      body_.body.emplace(encoding, body_.keptBytes);
      error = {};
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& error) {
      error = {};
      std::size_t taken = 0;
      for (boost::asio::const_buffer piece : boost::beast::buffers_range_ref(buffers)) {
        body_.body->append(std::string_view(static_cast<const char*>(piece.data()), piece.size()));
        taken += piece.size();
      }
      return taken;
    }
    void finish(boost::system::error_code& error) { error = {}; }

   private:
    const boost::beast::http::fields* fields_ = nullptr;
    value_type& body_;
  };
};

}  // namespace net
