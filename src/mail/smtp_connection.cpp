#include "mail/smtp_connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/as_tuple.hpp"
#include "core/control_escape.hpp"
#include "net/name_lookup.hpp"
#include "net/tls_peer.hpp"

namespace mail {
namespace {

namespace asio = boost::asio;
using core::kAsTuple;
constexpr std::size_t kReadChunkBytes = 4096;

std::string ioErrorText(const boost::system::error_code& error) {
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
    return "connection closed by the server";
  }
  return error.message();
}

}  // namespace

Connection::Connection(const asio::any_io_executor& executor, const SmtpLimits& limits)
    : strand_(asio::make_strand(executor)),
      stream_(strand_, net::smtpTlsContext()),
      timer_(strand_),
      limits_(limits) {}

template <class Result>
asio::awaitable<std::optional<Result>> Connection::timed(asio::awaitable<Result> step,
                                                         Clock::time_point deadline) {
  return asio::co_spawn(strand_, raceDeadline(std::move(step), deadline), asio::use_awaitable);
}

// Nothing when the deadline came first; the step has then been cancelled.
template <class Result>
asio::awaitable<std::optional<Result>> Connection::raceDeadline(asio::awaitable<Result> step,
                                                                Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  timer_.expires_at(deadline);
  auto outcome = co_await (std::move(step) || expire());
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// Cancelling the socket ends whatever runs on it, even a composed (TLS, connect) operation
// that would not pass the race's cancellation request on.
asio::awaitable<void> Connection::expire() {
  auto [error] = co_await timer_.async_wait(kAsTuple);
  if (error) co_return;  // the step finished first
  boost::system::error_code ignored;
  stream_.next_layer().cancel(ignored);
}

template <class Step>
auto Connection::onStream(Step step) {
  return tls_ ? step(stream_) : step(stream_.next_layer());
}

core::Error Connection::fail(std::string text) {
  broken_ = core::Error{std::move(text)};
  return *broken_;
}

asio::awaitable<core::Status> Connection::connect(const HostPort& target) {
  Clock::time_point deadline = Clock::now() + limits_.connect;
  bool ipv6 = target.host.find(':') != std::string::npos;
  std::string host = core::escapeControls(target.host);
  std::string where = "smtp: connect to " + (ipv6 ? "[" + host + "]" : host) + ":" +
                      core::escapeControls(target.port) + ": ";
  // Off this thread, like the chat calls' lookups: a slow name holds up no other mail or alert.
  std::optional<net::LookupOutcome> resolved =
      co_await net::resolve(target.host, target.port, deadline);
  if (!resolved) co_return fail(where + "timed out");
  if (resolved->error) co_return fail(where + resolved->error.message());
  auto connected = co_await timed(
      asio::async_connect(stream_.next_layer(), *resolved->addresses, kAsTuple), deadline);
  if (!connected) co_return fail(where + "timed out");
  if (auto& [error, endpoint] = *connected; error) co_return fail(where + error.message());
  co_return core::Status{};
}

asio::awaitable<core::Status> Connection::startTls(std::string_view serverName) {
  if (broken_) co_return *broken_;
  if (core::Status named = net::expectServerName(stream_.native_handle(), serverName); !named) {
    co_return fail(named.error().text);
  }
  // Bytes that arrived before the handshake are not protected by it: none of them is believed.
  received_.clear();
  auto shaken = co_await timed(stream_.async_handshake(asio::ssl::stream_base::client, kAsTuple),
                               Clock::now() + limits_.handshake);
  if (!shaken) co_return fail("tls: handshake: timed out");
  if (auto& [error] = *shaken; error) {
    co_return fail(net::handshakeErrorText(stream_.native_handle(), error));
  }
  tls_ = true;
  co_return core::Status{};
}

asio::awaitable<core::Expected<std::string>> Connection::readLine(Clock::time_point deadline) {
  if (broken_) co_return *broken_;
  for (;;) {
    if (std::optional<core::Expected<std::string>> line = received_.next()) {
      if (!*line) co_return fail(line->error().text);
      co_return std::move(**line);
    }
    std::array<char, kReadChunkBytes> chunk;
    auto room = asio::buffer(chunk.data(), std::min(chunk.size(), received_.room()));
    auto read = co_await timed(
        onStream([&](auto& stream) { return stream.async_read_some(room, kAsTuple); }), deadline);
    if (!read) co_return fail("smtp: timed out waiting for a reply");
    auto& [error, length] = *read;
    if (error) co_return fail("smtp: reading a reply: " + ioErrorText(error));
    received_.append(std::string_view(chunk.data(), length));
  }
}

asio::awaitable<core::Status> Connection::write(std::string_view bytes) {
  if (broken_) co_return *broken_;
  while (!bytes.empty()) {
    std::string_view chunk = bytes.substr(0, kWriteChunkBytes);
    auto written = co_await timed(onStream([&](auto& stream) {
                                    return asio::async_write(stream, asio::buffer(chunk), kAsTuple);
                                  }),
                                  Clock::now() + limits_.write);
    if (!written) co_return fail("smtp: timed out sending to the server");
    if (auto& [error, count] = *written; error)
      co_return fail("smtp: sending: " + ioErrorText(error));
    bytes.remove_prefix(chunk.size());
  }
  co_return core::Status{};
}

core::Status Connection::close() {
  boost::system::error_code error;
  stream_.next_layer().close(error);
  if (error) return core::Error{"smtp: closing the connection: " + error.message()};
  return {};
}

}  // namespace mail
