#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/descriptor_budget.hpp"
#include "net/http1_connection.hpp"
#include "net/time_source.hpp"

namespace net {

// The HTTP/1.1 connections an I/O thread keeps idle for later calls, by approach key: at most
// 256 per key, each for at most 30 s. A connection closed here gives its place back.
class IdleConnections {
 public:
  IdleConnections(DescriptorBudget& budget, TimeSource now)
      : budget_(budget), now_(std::move(now)) {}

  // The most recently kept connection to `key` that is still fresh and that the server has
  // neither closed nor written to since (what it sent would be read as the next call's
  // answer), else null. Those found unfit on the way are closed.
  std::unique_ptr<Http1Connection> take(const std::string& key);
  // Keeps a connection whose exchange left it reusable; the oldest of its key is closed when
  // the key has its fill.
  void keep(const std::string& key, std::unique_ptr<Http1Connection> connection);
  // Closes the oldest connection of some key, to make room: false when none is kept.
  bool closeOne();
  // Closes those idle for 30 s or more: whether any was closed.
  bool closeStale();

  // The executor of a kept connection, for the sweep's timer: empty when none is kept.
  std::optional<boost::asio::any_io_executor> anyExecutor();

 private:
  using Kept = std::vector<std::unique_ptr<Http1Connection>>;  // oldest first
  void close(Kept& kept, std::size_t oldest);

  DescriptorBudget& budget_;
  TimeSource now_;
  std::unordered_map<std::string, Kept> kept_;
};

}  // namespace net
