#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <string>

#include "net/time_source.hpp"

namespace net {

// The places an I/O thread has for its connections to chat services, HTTP/1.1 (busy and idle)
// and HTTP/2 alike. A call that finds every place taken waits in line, until its deadline, for
// one to come back.
class DescriptorBudget {
 public:
  // The thread's share of half the process's open-files limit, so that callers' connections
  // always have the other half.
  static std::size_t shareOfThisThread();

  DescriptorBudget(std::size_t places, TimeSource now) : places_(places), now_(std::move(now)) {}

  std::size_t places() const { return places_; }
  std::size_t open() const { return open_; }
  bool full() const { return open_ >= places_; }
  void take() { ++open_; }
  void giveBack(std::size_t count = 1) { open_ -= count; }

  // Waits in line for a place to come back: true once woken, false once `deadline` has come.
  boost::asio::awaitable<bool> waitInLine(const std::string& key, Clock::time_point deadline);
  // Wakes the first waiter in line, and the first waiting for `key`: false when there is none.
  // A waiter whose deadline has passed is on its way out and would leave the place unused: it is
  // passed over. The one woken leaves the line, so that the next place wakes the next waiter.
  void wakeOne();
  bool wakeOneFor(const std::string& key);

 private:
  struct Waiter {
    const std::string* key;
    boost::asio::steady_timer* signal;  // expires at the waiter's deadline
  };
  class InLine;

  void wake(std::deque<Waiter>::iterator waiter);

  std::size_t places_;
  TimeSource now_;
  std::size_t open_ = 0;
  std::deque<Waiter> line_;
};

}  // namespace net
