#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chat/robot_identity.hpp"
#include "net/http_client.hpp"

namespace chat {

// How sending one message went, as its log line said.
struct Delivery {
  std::optional<net::HttpAnswer> answer;  // the service answered, whatever it said
  std::string error;                      // else what went wrong
  bool tokenError = false;                // the error was the WeChat Work token call's
};

// One alert as a route hands it to the pacer: its robot, and how messages carrying it are made
// and sent. A route makes one kind per service; alerts whose mergeKey is equal make the same
// message apart from their texts, and only those are merged.
class PacedAlert {
 public:
  PacedAlert(Robot robot, std::size_t route) : robot_(robot), route_(route) {}
  virtual ~PacedAlert() = default;
  PacedAlert(const PacedAlert&) = delete;
  PacedAlert& operator=(const PacedAlert&) = delete;

  const Robot& robot() const { return robot_; }
  // The route it came by, as the pacer's counters tell routes apart.
  std::size_t route() const { return route_; }

  // The route and whatever besides the robot decides where and how the message goes (a signing
  // secret, recipients).
  virtual std::string mergeKey() const = 0;
  // The bytes this alert's text takes in a merged message, and what a message may hold.
  virtual std::size_t mergedSize() const = 0;
  virtual std::size_t messageLimit() const = 0;
  // The bytes it holds while it waits, as the bounds on what waits count them: its text, and
  // whatever else it keeps to be sent with.
  virtual std::size_t heldBytes() const { return mergedSize(); }
  // The message body for `alerts` (of equal mergeKey, this one among them): for one alert the
  // bytes it would have gone with alone, for several their texts merged.
  virtual std::string body(std::span<const PacedAlert* const> alerts) const = 0;
  // Sends one body and writes its log line ("message send result:", "message send error:",
  // "gettoken error:").
  virtual boost::asio::awaitable<Delivery> deliver(std::string body) const = 0;
  // The longest deliver() can take: its calls, each within the call limit.
  virtual std::chrono::milliseconds longestDelivery() const = 0;

 private:
  Robot robot_;
  std::size_t route_;
};

// What the pacer tells the caller of one alert.
struct PaceOutcome {
  // The message that carried the alert, once it was answered (or failed); shared by the callers
  // of every alert it carried.
  std::shared_ptr<const Delivery> delivery;
  // Else why it was never sent, as logged after "message send error:": it waited past its bound,
  // or was refused at once (too much waiting, or its robot paused past its bound).
  std::string notSent;
  std::size_t carried = 0;  // alerts in the message that carried it
};

// The pacer's counters, for the metrics. `route` is PacedAlert::route.
class PaceEvents {
 public:
  virtual ~PaceEvents() = default;
  virtual void waiting(std::size_t route, int change) = 0;         // alerts waiting, up or down
  virtual void merged(std::size_t route, std::size_t alerts) = 0;  // a merged message went
  virtual void gaveUp(std::size_t route) = 0;       // an alert not sent within its wait bound
  virtual void refused(std::size_t route) = 0;      // an alert refused at once
  virtual void rateLimited(std::size_t route) = 0;  // a rate-limit answer
};

}  // namespace chat
