#pragma once

#include <chrono>
#include <cstdint>

namespace chat {

// The time the pacer measures the services' windows in. In the service it is the steady clock;
// unit tests run it faster, so that a minute's window passes in a fraction of a second of real
// time.
class PaceClock {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  explicit PaceClock(double speed = 1) : start_(Clock::now()), speed_(speed) {}

  TimePoint now() const {
    return speed_ == 1 ? Clock::now() : start_ + scaled(Clock::now() - start_, speed_);
  }

  // Milliseconds since this clock started, the unit of the robots' budgets.
  std::int64_t millisecondsAt(TimePoint t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - start_).count();
  }
  // Rounded up: the end of a call never counts as earlier than it was.
  std::int64_t millisecondsUp(TimePoint t) const {
    return std::chrono::ceil<std::chrono::milliseconds>(t - start_).count();
  }
  TimePoint fromMilliseconds(std::int64_t ms) const {
    return start_ + std::chrono::milliseconds(ms);
  }

  // When a steady timer is to expire for `t` of this clock.
  TimePoint timerExpiry(TimePoint t) const {
    return speed_ == 1 ? t : start_ + scaled(t - start_, 1 / speed_);
  }

 private:
  static Clock::duration scaled(Clock::duration d, double factor) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, Clock::period>(d) * factor);
  }

  TimePoint start_;
  double speed_;
};

}  // namespace chat
