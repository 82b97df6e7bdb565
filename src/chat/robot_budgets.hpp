#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "chat/robot_limits.hpp"

namespace chat {

// Every robot's budget, shared by all threads without a lock. Each robot has a slot of its own
// in a fixed table: a key word (48 bits of the robot's hash and a generation) and a state word
// (the robot's TAT, see PaceRule, in milliseconds since the pacer started; its calls in flight;
// a count of the sends it took, modulo 256; whether alerts of it wait). A robot's slot is in the
// bucket of eight its hash names; a slot whose robot is idle (TAT passed, nothing in flight or
// waiting) is in the state of a slot never used, so another robot may take it over: memory is
// the table's, whatever the number of robots. See PACING.md for how slots are claimed.
class RobotBudgets {
 public:
  using Ms = std::int64_t;
  static constexpr std::size_t kBucketSlots = 8;

  // `slots` is rounded up to a power of two, at least one bucket. The table is made by the first
  // call that needs it: a relay whose alerts never wait for a robot does not carry it.
  explicit RobotBudgets(std::size_t slots);
  ~RobotBudgets();
  RobotBudgets(const RobotBudgets&) = delete;
  RobotBudgets& operator=(const RobotBudgets&) = delete;

  // Takes one send at `now` when the robot's rule allows it, and returns the robot's count of
  // sends with it. Unless `forWaiting` (the alerts that wait are being sent), no alert of the
  // robot may be waiting either: a newcomer does not pass them. Nothing when the robot's bucket
  // is full of busy robots.
  std::optional<std::uint8_t> take(std::uint64_t robot, const PaceRule& rule, Ms now,
                                   bool forWaiting);

  // The call of send `sent` (what take returned) ended at `end`: the service counted it by then,
  // so TAT moves to at least end + k * interval, k the robot's sends since it, itself included.
  void ended(std::uint64_t robot, const PaceRule& rule, std::uint8_t sent, Ms end);

  // The service refused a message for its rate limit: nothing goes until now + the rule's pause,
  // and then one at a time.
  void pause(std::uint64_t robot, const PaceRule& rule, Ms now);

  // When the rule next allows a send (at or before now when it allows one now); when the
  // robot's bucket is full, a moment later, to look again.
  Ms nextSend(std::uint64_t robot, const PaceRule& rule, Ms now);

  // Whether alerts of the robot wait; while they do, take() without forWaiting refuses.
  void setWaiting(std::uint64_t robot, bool waiting, Ms now);

 private:
  friend struct RobotBudgetsTestAccess;  // sets up slots as concurrent claims leave them

  struct Slot {
    std::atomic<std::uint64_t> key{0};
    std::atomic<std::uint64_t> state{0};
  };
  struct Found {
    Slot* slot;
    std::uint64_t state;
  };

  // The robot's live slot with its state, claiming one when it has none; nothing when every slot
  // of its bucket holds a busy robot.
  std::optional<Found> find(std::uint64_t robot, Ms now);
  bool settle(Slot* bucket, Slot& slot, std::uint64_t key, std::uint64_t state);
  void validate(Slot* bucket, Slot& slot, std::uint64_t key, std::uint64_t state);
  void release(Slot& slot, std::uint64_t key, std::uint64_t state);
  template <class Change>
  std::optional<std::uint64_t> update(std::uint64_t robot, Ms now, Change change);

  Slot* table();

  std::atomic<Slot*> slots_{nullptr};  // set once, by whichever thread makes it first
  std::size_t bucketMask_;
};

}  // namespace chat
