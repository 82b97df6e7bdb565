/*
 * Moves the bytes of one mail over a socket that starts plain and may change to TLS, with a time
 * limit on its waits. Each step sets its deadline through expireBy(), which also holds it to the
 * end of the whole mail. A failed connect, handshake, read or write goes through fail(), and the
 * stored error is what startTls(), readLine() and write() return from then on. Bytes read past the
 * current line wait in received_ for the next readLine().
 */
#include "mail/smtp_connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include "core/as_tuple.hpp"
#include "core/control_escape.hpp"
#include "core/duration_text.hpp"
#include "net/name_lookup.hpp"
#include "net/tcp_connect.hpp"
#include "net/tls_peer.hpp"

namespace mail {
namespace {

namespace asio = boost::asio;
using core::kAsTuple;
constexpr std::size_t kReadChunkBytes = 4096;

std::string ioErrorText(const boost::system::error_code& error) {
  // A plain socket reports the server's close as eof, while TLS reports stream_truncated when the
  // closing alert is absent; both get the same text.
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
    return "connection closed by the server";
  }
  return error.message();
}

bool isTimeout(const boost::system::error_code& error) {
  return error == boost::beast::error::timeout;
}

}  // namespace

// The time for the whole mail starts at construction, and no later step moves end_.
Connection::Connection(const asio::any_io_executor& executor, const SmtpLimits& limits)
    : plain_(std::in_place, executor), limits_(limits), end_(Clock::now() + limits.whole) {}

// With 5 s left for the mail and 30 s allowed for the step, the stream expires after 5 s.
Connection::Clock::time_point Connection::expireBy(Clock::time_point stepDeadline) {
  Clock::time_point expiry = std::min(stepDeadline, end_);
  tcp().expires_at(expiry);
  return expiry;
}

// Takes the step's deadline as it was before expireBy() shortened it: if it lies at or past end_,
// the limit of the whole mail is the one that ran out, and the text says so.
core::Error Connection::failTimedOut(std::string text, Clock::time_point stepDeadline) {
  if (stepDeadline >= end_) {
    text += " (the whole mail's " + core::durationText(limits_.whole) + " limit)";
  }
  return fail(std::move(text));
}

// The two streams differ in type, so step has to be a generic callable that returns the same type
// for both.
template <class Step>
auto Connection::onStream(Step step) {
  return tls_ ? step(*tls_) : step(*plain_);
}

core::Error Connection::fail(std::string text) {
  broken_ = core::Error{std::move(text)};
  return *broken_;
}

asio::awaitable<core::Status> Connection::connect(const HostPort& target) {
  // The lookup and the connect share this deadline, so a slow lookup leaves less time to connect.
  Clock::time_point stepDeadline = Clock::now() + limits_.connect;
  // The split took the brackets off, and the error text puts them back: host "::1" and port "25"
  // read "[::1]:25".
  bool ipv6 = target.host.find(':') != std::string::npos;
  std::string host = core::escapeControls(target.host);
  std::string where = "smtp: connect to " + (ipv6 ? "[" + host + "]" : host) + ":" +
                      core::escapeControls(target.port) + ": ";
  // Off this thread, like the chat calls' lookups: a slow name holds up no other mail or alert.
  std::optional<net::LookupOutcome> resolved =
      co_await net::resolve(target.host, target.port, expireBy(stepDeadline));
  if (!resolved) co_return failTimedOut(where + "timed out", stepDeadline);
  if (resolved->error) co_return fail(where + resolved->error.message());
  boost::system::error_code error = co_await net::connectFirst(tcp(), *resolved->addresses);
  if (isTimeout(error)) co_return failTimedOut(where + "timed out", stepDeadline);
  if (error) co_return fail(where + error.message());
  co_return core::Status{};
}

asio::awaitable<core::Status> Connection::startTls(std::string_view serverName) {
  if (broken_) co_return *broken_;
  // From here on onStream() picks the TLS stream, and the moved-from plain one is dropped. If a
  // step below fails, broken_ is set, so later writes return the error and do not fall back to
  // plain text.
  tls_ = std::make_unique<net::TlsStream>(std::move(*plain_), net::smtpTlsContext());
  plain_.reset();
  if (core::Status named = net::expectServerName(tls_->native_handle(), serverName); !named) {
    co_return fail(named.error().text);
  }
  // Bytes that arrived before the handshake are not protected by it: none of them is believed.
  received_.clear();
  Clock::time_point stepDeadline = Clock::now() + limits_.handshake;
  expireBy(stepDeadline);
  auto [error] = co_await tls_->async_handshake(asio::ssl::stream_base::client, kAsTuple);
  if (isTimeout(error)) co_return failTimedOut("tls: handshake: timed out", stepDeadline);
  if (error) co_return fail(net::handshakeErrorText(tls_->native_handle(), error));
  co_return core::Status{};
}

// The deadline comes from the caller, so that the lines of one reply can share it.
asio::awaitable<core::Expected<std::string>> Connection::readLine(Clock::time_point deadline) {
  if (broken_) co_return *broken_;
  expireBy(deadline);
  for (;;) {
    // Looked at before reading, because one read may bring several lines; waiting for more bytes
    // with a line already here could last until the deadline.
    if (std::optional<core::Expected<std::string>> line = received_.next()) {
      if (!*line) co_return fail(line->error().text);
      co_return std::move(**line);
    }
    std::array<char, kReadChunkBytes> chunk;
    // Asks for no more than received_ can still take: with room for 100 bytes, 100 are read at
    // most, not 4096.
    auto room = asio::buffer(chunk.data(), std::min(chunk.size(), received_.room()));
    auto [error, length] =
        co_await onStream([&](auto& stream) { return stream.async_read_some(room, kAsTuple); });
    if (isTimeout(error)) {
      co_return failTimedOut("smtp: timed out waiting for a reply", deadline);
    }
    if (error) co_return fail("smtp: reading a reply: " + ioErrorText(error));
    received_.append(std::string_view(chunk.data(), length));
  }
}

asio::awaitable<core::Status> Connection::write(std::string_view bytes) {
  if (broken_) co_return *broken_;
  while (!bytes.empty()) {
    std::string_view chunk = bytes.substr(0, kWriteChunkBytes);
    // Each chunk gets a fresh limit, so a long message may take longer than limits_.write as long
    // as the chunks keep going out; end_ still bounds the total.
    Clock::time_point stepDeadline = Clock::now() + limits_.write;
    expireBy(stepDeadline);
    auto [error, count] = co_await onStream(
        [&](auto& stream) { return asio::async_write(stream, asio::buffer(chunk), kAsTuple); });
    if (isTimeout(error)) {
      co_return failTimedOut("smtp: timed out sending to the server", stepDeadline);
    }
    if (error) co_return fail("smtp: sending: " + ioErrorText(error));
    // async_write without an error has sent the whole chunk, so its size is the count to skip.
    bytes.remove_prefix(chunk.size());
  }
  co_return core::Status{};
}

// Does not look at broken_, because quit() also calls it after a failed QUIT.
core::Status Connection::close() {
  boost::system::error_code error;
  tcp().socket().close(error);
  if (error) return core::Error{"smtp: closing the connection: " + error.message()};
  return {};
}

}  // namespace mail
