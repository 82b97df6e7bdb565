#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "core/expected.hpp"
#include "core/metrics.hpp"
#include "net/hop.hpp"
#include "net/io_failure.hpp"
#include "net/tls_stream.hpp"

namespace net {

// One HTTP/1.1 connection to a chat service or through a proxy, in the clear or over TLS,
// carrying one exchange at a time and kept for the next call when the answer allows.
class Http1Connection {
 public:
  explicit Http1Connection(core::TcpStream plain);
  explicit Http1Connection(std::unique_ptr<TlsStream> tls);

  // Sends the request's bytes and reads the answer, skipping interim 1xx answers. Fails when
  // the final answer's header has not arrived by `deadline`; once it has, anything that goes
  // wrong only cuts the body short. Nothing outlasts the deadline, whatever the peer sends. Of
  // the answer's body, keptAnswerBytes are kept.
  boost::asio::awaitable<core::Expected<HopAnswer>> exchange(
      std::string_view request, Clock::time_point deadline,
      std::size_t keptAnswerBytes = kKeptAnswerBytes);

  // Whether the last exchange ended cleanly on a connection both sides keep open.
  bool reusable() const { return reusable_; }

  // For an idle connection about to be reused: false when the peer has closed it or sent
  // anything (which would be read as the next answer), be it still in the kernel or already
  // taken into TLS. TLS housekeeping the server may send at any time (session tickets, key
  // updates) is not counted. One system call; more only when TLS records are waiting.
  bool quiet();

  boost::asio::any_io_executor executor() { return tcp().get_executor(); }

  Clock::time_point idleSince;
  // Counted while the pool keeps the connection for a later call.
  core::metrics::GaugeHold kept{core::metrics::Gauge::http1Kept, false};

 private:
  template <class Stream>
  boost::asio::awaitable<core::Expected<HopAnswer>> exchangeOn(Stream& stream,
                                                               std::string_view request,
                                                               std::size_t keptAnswerBytes);
  bool tlsHoldsNothing();
  bool tlsHoldsOnlyHousekeeping();
  core::TcpStream& tcp();

  std::optional<core::TcpStream> plain_;
  std::unique_ptr<TlsStream> tls_;
  bool reusable_ = false;
  core::metrics::GaugeHold open_{core::metrics::Gauge::http1Open};
};

}  // namespace net
