#include "chat/pacer.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <deque>
#include <optional>

#include "chat/answer_code.hpp"
#include "chat/merged_text.hpp"
#include "core/alert_bounds.hpp"
#include "core/duration_text.hpp"
#include "core/log.hpp"

namespace chat {
namespace asio = boost::asio;
namespace {

constexpr auto kAwaitable = asio::as_tuple(asio::use_awaitable);

std::array<PaceRule, kRobotServices> rulesOf(const PaceSettings& settings) {
  std::array<PaceRule, kRobotServices> rules;
  for (std::size_t i = 0; i < kRobotServices; ++i) rules[i] = paceRule(settings.limits[i]);
  return rules;
}

}  // namespace

struct Pacer::Waiter {
  Waiter(std::shared_ptr<const PacedAlert> alert, TimePoint arrival, TimePoint deadline,
         asio::any_io_executor executor)
      : alert(std::move(alert)),
        mergeKey(this->alert->mergeKey()),
        size(this->alert->mergedSize()),
        held(this->alert->heldBytes()),
        arrival(arrival),
        deadline(deadline),
        executor(executor),
        signal(executor) {}

  const std::shared_ptr<const PacedAlert> alert;
  const std::string mergeKey;
  const std::size_t size;  // in a merged message
  const std::size_t held;  // while it waits, as the bounds count it
  const TimePoint arrival;
  const TimePoint deadline;
  const asio::any_io_executor executor;
  asio::steady_timer signal;  // used on the waiter's own thread only

  enum class State { queued, sending, answered };
  State state = State::queued;
  std::optional<PaceOutcome> outcome;
};

struct Pacer::Queue {
  explicit Queue(const Robot& robot) : robot(robot) {}

  const Robot robot;
  std::deque<std::shared_ptr<Waiter>> waiters;  // in arrival order
  std::size_t bytes = 0;
  // From a rate-limit answer until the end of the robot's pause has been logged.
  std::optional<TimePoint> pausedUntil;
};

std::size_t Pacer::DigestHash::operator()(const std::array<unsigned char, 32>& digest) const {
  std::size_t value = 0;
  std::memcpy(&value, digest.data(), sizeof value);
  return value;
}

Pacer::Pacer(PaceSettings settings, PaceClock clock, PaceEvents* events, std::size_t robotSlots)
    : settings_(std::move(settings)),
      rules_(rulesOf(settings_)),
      clock_(clock),
      events_(events),
      budgets_(robotSlots) {}

Pacer::~Pacer() = default;

// An alert that finds budget goes at once, on its caller's thread and in the caller's own
// frame: this is the path of nearly every alert.
asio::awaitable<PaceOutcome> Pacer::send(std::shared_ptr<const PacedAlert> alert) {
  TimePoint arrival = clock_.now();
  const Robot& robot = alert->robot();
  std::optional<std::uint8_t> sent =
      budgets_.take(robot.hash(), rules_[static_cast<std::size_t>(robot.service)],
                    clock_.millisecondsAt(arrival), false);
  while (true) {
    if (sent) {
      std::array<const PacedAlert*, 1> alone{alert.get()};
      Delivery delivery = co_await alert->deliver(alert->body(alone));
      if (std::optional<PaceOutcome> outcome =
              settleAlone(*alert, *sent, std::move(delivery), co_await asio::this_coro::executor)) {
        co_return std::move(*outcome);
      }
    }
    WaitEnd waited = co_await wait(alert, arrival);
    if (waited.outcome) co_return std::move(*waited.outcome);
    sent = waited.sent;
  }
}

std::optional<PaceOutcome> Pacer::settleAlone(const PacedAlert& alert, std::uint8_t sent,
                                              Delivery&& delivery,
                                              const asio::any_io_executor& executor) {
  const Robot& robot = alert.robot();
  TimePoint end = clock_.now();
  budgets_.ended(robot.hash(), rules_[static_cast<std::size_t>(robot.service)], sent,
                 clock_.millisecondsUp(end));
  if (!delivery.answer || !refusesForRateLimit(robot.service, *delivery.answer)) {
    return PaceOutcome{std::make_shared<const Delivery>(std::move(delivery)), {}, 1};
  }
  count(&PaceEvents::rateLimited, alert.route());
  std::shared_ptr<Queue> made;
  {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Queue>& found = queues_[robot.digest];
    if (!found) found = made = std::make_shared<Queue>(robot);
    pauseRobot(*found, end);
  }
  if (made) asio::co_spawn(executor, sendWaiting(std::move(made)), asio::detached);
  // The service did not take it: it waits again, in arrival order, within its own bound.
  return std::nullopt;
}

asio::awaitable<Pacer::WaitEnd> Pacer::wait(std::shared_ptr<const PacedAlert> alert,
                                            TimePoint arrival) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  const Robot robot = alert->robot();
  const PaceRule& rule = rules_[static_cast<std::size_t>(robot.service)];
  const std::chrono::milliseconds waitLimit = waitLimitOf(*alert);
  const TimePoint deadline = arrival + waitLimit;
  auto waiter = std::make_shared<Waiter>(alert, arrival, deadline, executor);
  std::string notSent;
  std::optional<std::uint8_t> alone;
  std::shared_ptr<Queue> madeQueue;
  {
    std::lock_guard lock(mutex_);
    auto found = queues_.find(robot.digest);
    Queue* queue = found == queues_.end() ? nullptr : found->second.get();
    TimePoint now = clock_.now();
    // Without a queue, nothing of this robot waits: it passes nobody.
    if (!queue) {
      alone = budgets_.take(robot.hash(), rule, clock_.millisecondsAt(now), /*forWaiting=*/true);
    }
    if (!alone) {
      notSent = admission(queue, robot, now, deadline, waiter->held);
      if (notSent.empty()) {
        if (!queue) {
          madeQueue = std::make_shared<Queue>(robot);
          queues_.emplace(robot.digest, madeQueue);
          queue = madeQueue.get();
        }
        enqueue(*queue, waiter);
      }
    }
  }
  if (alone) co_return WaitEnd{std::nullopt, *alone};
  if (!notSent.empty()) {
    core::logLine({"message send error:", notSent});
    count(&PaceEvents::refused, alert->route());
    co_return WaitEnd{PaceOutcome{nullptr, std::move(notSent), 0}};
  }
  // Spawned once the lock is let go: it starts on this thread at once.
  if (madeQueue) asio::co_spawn(executor, sendWaiting(madeQueue), asio::detached);

  // Woken by its message's outcome, or at its deadline. Nothing suspends between joining the
  // queue and this wait, so the wake-up posted to this executor cannot come before it.
  waiter->signal.expires_at(clock_.timerExpiry(deadline));
  co_await waiter->signal.async_wait(kAwaitable);
  bool gaveUp = false;
  {
    std::lock_guard lock(mutex_);
    if (waiter->state == Waiter::State::queued) {
      dequeue(*queues_.at(robot.digest), waiter);
      waiter->state = Waiter::State::answered;
      gaveUp = true;
    }
  }
  if (gaveUp) {
    std::string text = notSentInTime(robot, waitLimit);
    core::logLine({"message send error:", text});
    count(&PaceEvents::gaveUp, alert->route());
    co_return WaitEnd{PaceOutcome{nullptr, std::move(text), 0}};
  }
  // Taken into a message before its deadline: its answer comes within the call's time limit.
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (waiter->outcome) break;
    }
    waiter->signal.expires_at(PaceClock::TimePoint::max());
    co_await waiter->signal.async_wait(kAwaitable);
  }
  std::lock_guard lock(mutex_);
  co_return WaitEnd{std::move(*waiter->outcome)};
}

// Under the mutex: why an alert may not join the robot's queue, or nothing when it may.
std::string Pacer::admission(const Queue* queue, const Robot& robot, TimePoint now,
                             TimePoint deadline, std::size_t size) {
  const PaceRule& rule = rules_[static_cast<std::size_t>(robot.service)];
  RobotBudgets::Ms next = budgets_.nextSend(robot.hash(), rule, clock_.millisecondsAt(now));
  if (next > clock_.millisecondsAt(deadline)) return pausedPast(robot, next, now);
  std::size_t robotAlerts = queue ? queue->waiters.size() : 0;
  std::size_t robotBytes = queue ? queue->bytes : 0;
  if (robotAlerts >= settings_.robotAlerts) {
    return refusal(robot) + ": " + std::to_string(robotAlerts) + " alerts already wait for it";
  }
  if (robotBytes + size > settings_.robotBytes) {
    return refusal(robot) + ": " + std::to_string(robotBytes) + " bytes already wait for it";
  }
  if (waitingAlerts_ >= settings_.totalAlerts) {
    return refusal(robot) + ": " + std::to_string(waitingAlerts_) +
           " alerts already wait for robots";
  }
  if (waitingBytes_ + size > settings_.totalBytes) {
    return refusal(robot) + ": " + std::to_string(waitingBytes_) + " bytes already wait for robots";
  }
  return {};
}

asio::awaitable<void> Pacer::sendWaiting(std::shared_ptr<Queue> queue) {
  const Robot& robot = queue->robot;
  const PaceRule& rule = rules_[static_cast<std::size_t>(robot.service)];
  while (true) {
    TimePoint now = clock_.now();
    bool pauseOver = false;
    bool done = false;
    std::optional<TimePoint> pausedUntil;
    {
      std::lock_guard lock(mutex_);
      if (queue->pausedUntil && now >= *queue->pausedUntil) {
        queue->pausedUntil.reset();
        pauseOver = true;
      }
      if (queue->waiters.empty()) {
        pausedUntil = queue->pausedUntil;
        if (!pausedUntil) {
          queues_.erase(robot.digest);
          done = true;
        }
      }
    }
    if (pauseOver) core::logLine({"pacing:", robot.label(), "may be sent to again"});
    if (done) co_return;
    if (pausedUntil) {
      co_await sleepUntil(*pausedUntil);
      continue;
    }
    std::optional<std::uint8_t> sent =
        budgets_.take(robot.hash(), rule, clock_.millisecondsAt(now), /*forWaiting=*/true);
    if (!sent) {
      TimePoint next = clock_.fromMilliseconds(
          budgets_.nextSend(robot.hash(), rule, clock_.millisecondsAt(now)));
      co_await sleepUntil(std::max(next, now + std::chrono::milliseconds(1)));
      continue;
    }
    std::vector<std::shared_ptr<Waiter>> message;
    {
      std::lock_guard lock(mutex_);
      message = takeMessage(*queue);
    }
    if (message.empty()) {  // they gave up meanwhile; the budget goes unused
      budgets_.ended(robot.hash(), rule, *sent, clock_.millisecondsAt(now));
      continue;
    }

    std::vector<const PacedAlert*> alerts;
    for (const auto& waiter : message) alerts.push_back(waiter->alert.get());
    const PacedAlert& head = *message.front()->alert;
    Delivery delivery = co_await head.deliver(head.body(alerts));
    TimePoint end = clock_.now();
    budgets_.ended(robot.hash(), rule, *sent, clock_.millisecondsUp(end));

    if (delivery.answer && refusesForRateLimit(robot.service, *delivery.answer)) {
      count(&PaceEvents::rateLimited, head.route());
      struct NotSent {
        std::size_t route;
        std::string why;
        void (PaceEvents::*event)(std::size_t);
      };
      std::vector<NotSent> notSent;
      {
        std::lock_guard lock(mutex_);
        pauseRobot(*queue, end);
        const RobotBudgets::Ms next =
            budgets_.nextSend(robot.hash(), rule, clock_.millisecondsAt(end));
        // Not taken: back into the queue, each in its place, unless its bound has passed, or
        // passes before the robot's pause ends.
        for (auto& waiter : message) {
          if (end >= waiter->deadline) {
            notSent.push_back({waiter->alert->route(),
                               notSentInTime(robot, waitLimitOf(*waiter->alert)),
                               &PaceEvents::gaveUp});
          } else if (next > clock_.millisecondsAt(waiter->deadline)) {
            notSent.push_back(
                {waiter->alert->route(), pausedPast(robot, next, end), &PaceEvents::refused});
          } else {
            waiter->state = Waiter::State::queued;
            enqueue(*queue, waiter);
            continue;
          }
          answer(waiter, PaceOutcome{nullptr, notSent.back().why, 0});
        }
      }
      for (const NotSent& alert : notSent) {
        core::logLine({"message send error:", alert.why});
        count(alert.event, alert.route);
      }
      continue;
    }
    if (message.size() > 1 && events_ != nullptr) events_->merged(head.route(), message.size());
    auto shared = std::make_shared<const Delivery>(std::move(delivery));
    std::lock_guard lock(mutex_);
    for (const auto& waiter : message) answer(waiter, PaceOutcome{shared, {}, message.size()});
  }
}

asio::awaitable<void> Pacer::sleepUntil(TimePoint t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, clock_.timerExpiry(t));
  co_await timer.async_wait(kAwaitable);
}

std::string Pacer::refusal(const Robot& robot) const {
  return robot.label() + " at its rate limit (" +
         describeWindows(settings_.limits[static_cast<std::size_t>(robot.service)].windows) + ")";
}

std::string Pacer::pausedPast(const Robot& robot, RobotBudgets::Ms next, TimePoint now) const {
  return refusal(robot) + ": nothing can be sent to it for " +
         std::to_string((next - clock_.millisecondsAt(now) + 999) / 1000) + " s more";
}

std::string Pacer::notSentInTime(const Robot& robot, std::chrono::milliseconds waitLimit) const {
  return refusal(robot) + ": not sent within the " + core::durationText(waitLimit) + " wait";
}

// The wait and the alert's own calls together stay within every alert's limit: that is where the
// wait in front of a chat alert's calls is counted (see chat_handlers.cpp for the calls alone).
std::chrono::milliseconds Pacer::waitLimitOf(const PacedAlert& alert) const {
  std::chrono::milliseconds left = core::kAlertLimit - alert.longestDelivery();
  return std::max(std::chrono::milliseconds(0), std::min(settings_.waitLimit, left));
}

// The waiting alerts that go in the next message: the first, and after it, in order, those that
// make the same message, as many as fit the message's size (whole alerts; one too big goes alone).
std::vector<std::shared_ptr<Pacer::Waiter>> Pacer::takeMessage(Queue& queue) {
  std::vector<std::shared_ptr<Waiter>> message;
  if (queue.waiters.empty()) return message;
  const Waiter& head = *queue.waiters.front();
  const std::size_t limit = head.alert->messageLimit();
  std::size_t used = kCountLineBytes;
  for (const auto& waiter : queue.waiters) {
    if (waiter->mergeKey != head.mergeKey) continue;
    if (!message.empty() && used + waiter->size > limit) break;
    used += waiter->size;
    message.push_back(waiter);
  }
  for (const auto& waiter : message) {
    dequeue(queue, waiter);
    waiter->state = Waiter::State::sending;
  }
  return message;
}

void Pacer::enqueue(Queue& queue, std::shared_ptr<Waiter> waiter) {
  auto place = std::upper_bound(queue.waiters.begin(), queue.waiters.end(), waiter->arrival,
                                [](TimePoint arrival, const std::shared_ptr<Waiter>& other) {
                                  return arrival < other->arrival;
                                });
  if (queue.waiters.empty()) {
    budgets_.setWaiting(queue.robot.hash(), true, clock_.millisecondsAt(clock_.now()));
  }
  queue.bytes += waiter->held;
  waitingAlerts_ += 1;
  waitingBytes_ += waiter->held;
  if (events_ != nullptr) events_->waiting(waiter->alert->route(), 1);
  queue.waiters.insert(place, std::move(waiter));
}

void Pacer::dequeue(Queue& queue, const std::shared_ptr<Waiter>& waiter) {
  auto found = std::find(queue.waiters.begin(), queue.waiters.end(), waiter);
  if (found == queue.waiters.end()) return;
  queue.waiters.erase(found);
  queue.bytes -= waiter->held;
  waitingAlerts_ -= 1;
  waitingBytes_ -= waiter->held;
  if (queue.waiters.empty()) {
    budgets_.setWaiting(queue.robot.hash(), false, clock_.millisecondsAt(clock_.now()));
  }
  if (events_ != nullptr) events_->waiting(waiter->alert->route(), -1);
}

// Under the mutex. The timer is touched only on the waiter's own thread; the handler holds the
// last reference there.
void Pacer::answer(const std::shared_ptr<Waiter>& waiter, PaceOutcome outcome) {
  waiter->outcome = std::move(outcome);
  waiter->state = Waiter::State::answered;
  asio::post(waiter->executor, [waiter] { waiter->signal.cancel(); });
}

void Pacer::count(void (PaceEvents::*event)(std::size_t), std::size_t route) {
  if (events_ != nullptr) (events_->*event)(route);
}

// Under the mutex: the service refused for its rate limit.
void Pacer::pauseRobot(Queue& queue, TimePoint now) {
  const PaceRule& rule = rules_[static_cast<std::size_t>(queue.robot.service)];
  budgets_.pause(queue.robot.hash(), rule, clock_.millisecondsAt(now));
  const bool blockRunning = queue.pausedUntil.has_value();
  queue.pausedUntil = now + std::chrono::milliseconds(rule.pauseMs);
  // A message already in flight when the block began is refused too: that lengthens the block
  // but starts no new one, so each start line has one end line.
  if (blockRunning) return;
  core::logLine({"pacing:", queue.robot.label(),
                 "refused a message for its rate limit; nothing goes to it for",
                 core::durationText(std::chrono::milliseconds(rule.pauseMs))});
}

}  // namespace chat
