#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "chat/pace_clock.hpp"
#include "chat/paced_alert.hpp"
#include "chat/robot_budgets.hpp"
#include "chat/robot_limits.hpp"

namespace chat {

struct PaceSettings {
  // Each service's limits as this relay keeps to them (see relayLimits).
  std::array<ServiceLimits, kRobotServices> limits{
      documentedLimits(alerts::Service::dingtalk), documentedLimits(alerts::Service::wechatRobot),
      documentedLimits(alerts::Service::feishu), documentedLimits(alerts::Service::wechatApp)};
  // How long an alert may wait for budget; one not sent by then is answered as not sent. Capped
  // per alert so that the wait and the alert's calls end within core::kAlertLimit.
  std::chrono::milliseconds waitLimit{30'000};
  // What may wait, per robot and in all; an alert beyond is refused at once.
  std::size_t robotAlerts = 1'000;
  std::size_t robotBytes = 1 << 20;
  std::size_t totalAlerts = 10'000;
  std::size_t totalBytes = 64 << 20;
};

// Sends alerts within their robots' budgets (see PACING.md beside this file). One pacer serves
// every I/O thread of the process. An alert that finds budget is sent at once by its own
// caller; one that does not waits in its robot's queue, and the robot's sender sends what waits
// as merged messages as budget frees. Callers run on executors whose handlers run one at a time
// (an io_context run by one thread): a waiter is resumed by a handler posted to its executor.
class Pacer {
 public:
  // Slots for the robots busy at once, for each I/O thread (4 MiB, of which a relay holds only
  // the pages its robots' slots lie in). A thread relays some 30,000 alerts a second; at that
  // rate, each to a new robot busy for 3.75 s, its robots fill 43 % of its slots, and with two
  // buckets to choose from none finds both full (see PACING.md).
  static constexpr std::size_t kRobotSlotsPerThread = std::size_t{1} << 18;

  explicit Pacer(PaceSettings settings, PaceClock clock = PaceClock(), PaceEvents* events = nullptr,
                 std::size_t robotSlots = kRobotSlotsPerThread);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Resumes the caller once the message carrying the alert has been answered, or once it is
  // clear that it will not be sent.
  boost::asio::awaitable<PaceOutcome> send(std::shared_ptr<const PacedAlert> alert);

 private:
  struct Waiter;
  struct Queue;
  struct DigestHash {
    std::size_t operator()(const std::array<unsigned char, 32>& digest) const;
  };
  using TimePoint = PaceClock::TimePoint;

  // The outcome of an alert sent alone with budget it took (`sent`), or nothing when the service
  // refused it for the rate limit and it must wait again.
  std::optional<PaceOutcome> settleAlone(const PacedAlert& alert, std::uint8_t sent,
                                         Delivery&& delivery,
                                         const boost::asio::any_io_executor& executor);
  // How waiting ended: with the alert's outcome, or with budget it took to go alone (nothing of
  // its robot waited).
  struct WaitEnd {
    std::optional<PaceOutcome> outcome;
    std::uint8_t sent = 0;
  };
  boost::asio::awaitable<WaitEnd> wait(std::shared_ptr<const PacedAlert> alert, TimePoint arrival);
  boost::asio::awaitable<void> sendWaiting(std::shared_ptr<Queue> queue);
  boost::asio::awaitable<void> sleepUntil(TimePoint t);

  // "DingTalk robot 3fa9c2e1 at its rate limit (20 messages per 60 s)", and with why it was not
  // sent in time: nothing may go to it before `next`, or it waited its whole bound.
  std::string refusal(const Robot& robot) const;
  std::string pausedPast(const Robot& robot, RobotBudgets::Ms next, TimePoint now) const;
  std::string notSentInTime(const Robot& robot, std::chrono::milliseconds waitLimit) const;
  std::chrono::milliseconds waitLimitOf(const PacedAlert& alert) const;
  std::string admission(const Queue* queue, const Robot& robot, TimePoint now, TimePoint deadline,
                        std::size_t size);
  std::vector<std::shared_ptr<Waiter>> takeMessage(Queue& queue);
  void enqueue(Queue& queue, std::shared_ptr<Waiter> waiter);
  void dequeue(Queue& queue, const std::shared_ptr<Waiter>& waiter);
  void answer(const std::shared_ptr<Waiter>& waiter, PaceOutcome outcome);
  void count(void (PaceEvents::*event)(std::size_t), std::size_t route);
  void pauseRobot(Queue& queue, TimePoint now);

  const PaceSettings settings_;
  const std::array<PaceRule, kRobotServices> rules_;
  const PaceClock clock_;
  PaceEvents* const events_;
  RobotBudgets budgets_;

  std::mutex mutex_;  // guards what follows, and every Queue and Waiter's queue state
  std::unordered_map<std::array<unsigned char, 32>, std::shared_ptr<Queue>, DigestHash> queues_;
  std::size_t waitingAlerts_ = 0;
  std::size_t waitingBytes_ = 0;
};

}  // namespace chat
