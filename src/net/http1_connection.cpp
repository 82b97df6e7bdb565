#include "net/http1_connection.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>

#include "net/answer_body.hpp"

namespace net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxAnswerHeader = 64 * 1024;
// A message body that goes straight from the read buffer into an AnswerBody, decoded and
// bounded as it arrives, whatever its length.
struct DecodedBody {
  using value_type = std::optional<AnswerBody>;

  class reader {
   public:
    // Made with the parser, before the header has arrived: the decoding is chosen in init.
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>& header, value_type& body) : body_(body) {
      if constexpr (std::is_same_v<Fields, http::fields>) fields_ = &header;
    }

    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& error) {
      std::string_view encoding;
      if (fields_ != nullptr) encoding = (*fields_)[http::field::content_encoding];
      body_.emplace(encoding);
      error = {};
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& error) {
      error = {};
      std::size_t taken = 0;
      for (asio::const_buffer piece : beast::buffers_range_ref(buffers)) {
        body_->append(std::string_view(static_cast<const char*>(piece.data()), piece.size()));
        taken += piece.size();
      }
      return taken;
    }
    void finish(boost::system::error_code& error) { error = {}; }

   private:
    const http::fields* fields_ = nullptr;
    value_type& body_;
  };
};

using Parser = http::response_parser<DecodedBody>;

}  // namespace

std::string ioFailureText(const boost::system::error_code& error, std::string_view step) {
  std::string when = " while " + std::string(step);
  if (error == beast::error::timeout) return "timed out (5 s call limit)" + when;
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
      error == http::error::end_of_stream || error == http::error::partial_message) {
    return "connection closed by the server" + when;
  }
  if (error.category() == http::make_error_code(http::error::bad_method).category()) {
    return "malformed answer (" + error.message() + ")";
  }
  return error.message() + when;
}

Http1Connection::Http1Connection(TcpStream plain) : plain_(std::move(plain)) {}

Http1Connection::Http1Connection(std::unique_ptr<TlsStream> tls) : tls_(std::move(tls)) {}

TcpStream& Http1Connection::tcp() {
  return tls_ ? tls_->next_layer() : *plain_;
}

bool Http1Connection::quiet() {
  char byte;
  ssize_t n = ::recv(tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::awaitable<core::Expected<HopAnswer>> Http1Connection::exchange(std::string_view request,
                                                                     Clock::time_point deadline) {
  reusable_ = false;
  tcp().expires_at(deadline);
  if (tls_) co_return co_await exchangeOn(*tls_, request);
  co_return co_await exchangeOn(*plain_, request);
}

template <class Stream>
asio::awaitable<core::Expected<HopAnswer>> Http1Connection::exchangeOn(Stream& stream,
                                                                       std::string_view request) {
  auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(request), kAsTuple);
  if (writeError) co_return core::Error{ioFailureText(writeError, "sending the request")};

  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  do {  // interim answers (100 Continue, 103 Early Hints) come before the final one
    parser.emplace();
    parser->header_limit(kMaxAnswerHeader);
    parser->body_limit(boost::none);
    auto [error, n] = co_await http::async_read_header(stream, buffer, *parser, kAsTuple);
    if (error) co_return core::Error{ioFailureText(error, "waiting for the answer")};
  } while (parser->get().result_int() / 100 == 1 && parser->get().result_int() != 101);

  const auto& header = parser->get();
  HopAnswer answer;
  answer.status = header.result_int();
  if (auto location = header.find(http::field::location); location != header.end()) {
    answer.location = std::string(location->value());
  }
  boost::system::error_code error;  // reading the body: its end, whatever the reason
  if (!parser->is_done()) {
    std::tie(error, std::ignore) = co_await http::async_read(stream, buffer, *parser, kAsTuple);
  }
  if (parser->get().body()) answer.body = parser->get().body()->take();
  reusable_ = !error && parser->keep_alive() && buffer.size() == 0;
  co_return answer;
}

}  // namespace net
