#pragma once

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <cstddef>
#include <utility>

#include "core/first_buffer.hpp"
#include "core/tcp_stream.hpp"

namespace net {

class TlsStream;

namespace detail {

enum class TlsCall { handshake, read, peek, write };
enum class TlsStep { done, waitRead, waitWrite };

template <class Handler, bool kCountsBytes>
struct TlsOperation;

// What a stream's BIO reads and writes: the descriptor, and what one attempt may still read.
struct TlsSocket {
  int descriptor = -1;
  std::size_t readBudget = 0;
};

}  // namespace detail

// TLS straight over the socket of a TcpStream: OpenSSL reads and writes the descriptor itself,
// so records are not staged and copied through buffers of ours, and its own record buffers are
// let go while a connection only waits. Every wait goes through the TcpStream, so every
// handshake, read and write ends by its expiry as the stream's own operations do. Errors are
// those Asio's TLS stream gives: asio::error::eof after the server's close_notify,
// ssl::error::stream_truncated when the connection ends without one, OpenSSL's reasons in the
// SSL category, system errors as such.
//
// One read and one write may be in progress at a time, as on a socket.
class TlsStream {
 public:
  using executor_type = core::TcpStream::executor_type;
  using next_layer_type = core::TcpStream;

  TlsStream(core::TcpStream tcp, boost::asio::ssl::context& context);
  TlsStream(const executor_type& executor, boost::asio::ssl::context& context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return tcp_.get_executor(); }
  core::TcpStream& next_layer() { return tcp_; }
  SSL* native_handle() { return ssl_; }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          detail::TlsOperation<decltype(handler), false>{this, detail::TlsCall::handshake, nullptr,
                                                         0, std::move(handler)}();
        },
        token);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          detail::TlsOperation<decltype(handler), true>{this, detail::TlsCall::read, buffer.data(),
                                                        buffer.size(), std::move(handler)}();
        },
        token, core::firstBuffer<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buffer) {
          detail::TlsOperation<decltype(handler), true>{this, detail::TlsCall::write,
                                                        const_cast<void*>(buffer.data()),
                                                        buffer.size(), std::move(handler)}();
        },
        token, core::firstBuffer<boost::asio::const_buffer>(buffers));
  }

  // Until decrypted data can be read, taking none of it; records that carry none (session
  // tickets) are taken on the way. Fails as a read would.
  template <class Token>
  auto async_wait_for_data(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          detail::TlsOperation<decltype(handler), false>{this, detail::TlsCall::peek, &peeked_, 1,
                                                         std::move(handler)}();
        },
        token);
  }

  // Without waiting and without regard to the expiry: fail with would_block when nothing can be
  // read, or written, yet.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& error) {
    auto buffer = core::firstBuffer<boost::asio::mutable_buffer>(buffers);
    return attemptNow(detail::TlsCall::read, buffer.data(), buffer.size(), error);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& error) {
    auto buffer = core::firstBuffer<boost::asio::const_buffer>(buffers);
    return attemptNow(detail::TlsCall::write, const_cast<void*>(buffer.data()), buffer.size(),
                      error);
  }

  bool expired() const { return tcp_.expired(); }

  // Whether OpenSSL holds received bytes, decrypted or not, that a read would take first.
  bool holdsInput() const { return SSL_has_pending(ssl_) == 1; }

  // By default the record buffers are let go whenever a read or write has emptied them, so that
  // a connection that only waits holds none. A connection that is in use nearly all the time
  // keeps them instead: letting go costs an allocation and a free of 17 KiB per record.
  void keepRecordBuffers() { SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS); }

 private:
  // One try of the OpenSSL call, which does not block: it is done (with or without an error),
  // or has to wait for the socket.
  detail::TlsStep attempt(detail::TlsCall call, void* data, std::size_t size,
                          std::size_t& transferred, boost::system::error_code& error);

  std::size_t attemptNow(detail::TlsCall call, void* data, std::size_t size,
                         boost::system::error_code& error) {
    std::size_t transferred = 0;
    if (attempt(call, data, size, transferred, error) != detail::TlsStep::done) {
      error = boost::asio::error::would_block;
    }
    return transferred;
  }

  template <class Handler, bool kCountsBytes>
  friend struct detail::TlsOperation;

  core::TcpStream tcp_;
  SSL* ssl_;
  detail::TlsSocket socket_;
  char peeked_ = 0;
};

namespace detail {

// Tries the call, waits for the socket as OpenSSL asks, and tries again until done. Done
// without a wait, it completes later, as if it had waited.
template <class Handler, bool kCountsBytes>
struct TlsOperation {
  TlsStream* stream;
  TlsCall call;
  void* data;
  std::size_t size;
  Handler handler;
  bool waited = false;

  void operator()(boost::system::error_code error = {}) {
    std::size_t transferred = 0;
    // Like the TcpStream's own operations, none starts past the expiry, however ready the
    // socket is.
    if (!waited && stream->tcp_.expired()) error = boost::beast::error::timeout;
    bool reads = call == TlsCall::read || call == TlsCall::peek;
    if (!error && !waited && reads && !stream->holdsInput()) {
      // A read on an empty connection finds nothing yet: waiting first saves a system call.
      waited = true;
      stream->tcp_.async_wait(core::TcpStream::socket_type::wait_read, std::move(*this));
      return;
    }
    if (!error) {
      TlsStep step = stream->attempt(call, data, size, transferred, error);
      if (step != TlsStep::done) {
        waited = true;
        stream->tcp_.async_wait(step == TlsStep::waitRead
                                    ? core::TcpStream::socket_type::wait_read
                                    : core::TcpStream::socket_type::wait_write,
                                std::move(*this));
        return;
      }
    }
    if (waited) return complete(std::move(handler), error, transferred);
    auto executor = stream->get_executor();
    if constexpr (kCountsBytes) {
      boost::asio::post(executor, boost::asio::append(std::move(handler), error, transferred));
    } else {
      boost::asio::post(executor, boost::asio::append(std::move(handler), error));
    }
  }

  static void complete(Handler&& handler, boost::system::error_code error,
                       std::size_t transferred) {
    if constexpr (kCountsBytes) {
      std::move(handler)(error, transferred);
    } else {
      std::move(handler)(error);
    }
  }
};

}  // namespace detail

}  // namespace net

namespace boost::asio {

template <template <typename, typename> class Associator, typename Handler, bool kCountsBytes,
          typename DefaultCandidate>
struct associator<Associator, net::detail::TlsOperation<Handler, kCountsBytes>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const net::detail::TlsOperation<Handler, kCountsBytes>& op) noexcept {
    return Associator<Handler, DefaultCandidate>::get(op.handler);
  }
  static auto get(const net::detail::TlsOperation<Handler, kCountsBytes>& op,
                  const DefaultCandidate& c) noexcept {
    return Associator<Handler, DefaultCandidate>::get(op.handler, c);
  }
};

}  // namespace boost::asio
