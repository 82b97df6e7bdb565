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
// a count of the sends it took, modulo 256; whether alerts of it wait). A robot's slot is in
// one of the two buckets of eight its hash names, the one with fewer busy robots when it
// claims; a slot whose robot is idle (TAT passed, nothing in flight or waiting) is in the state
// of a slot never used, so another robot may take it over: memory is the table's, whatever the
// number of robots. See PACING.md for how slots are claimed.
class RobotBudgets {
 public:
  using Ms = std::int64_t;
  static constexpr std::size_t kBucketSlots = 8;

  // `slots` is rounded up to whole buckets, at least one. The table is made by the first call
  // that needs it, of pages the system zeroes when first touched: a relay whose alerts never
  // wait for a robot does not carry it, and one with few robots holds only the pages they use.
  explicit RobotBudgets(std::size_t slots);
  ~RobotBudgets();
  RobotBudgets(const RobotBudgets&) = delete;
  RobotBudgets& operator=(const RobotBudgets&) = delete;

  // Takes one send at `now` when the robot's rule allows it, and returns the robot's count of
  // sends with it. Unless `forWaiting` (the alerts that wait are being sent), no alert of the
  // robot may be waiting either: a newcomer does not pass them. Nothing when both of the
  // robot's buckets are full of busy robots.
  std::optional<std::uint8_t> take(std::uint64_t robot, const PaceRule& rule, Ms now,
                                   bool forWaiting);

  // The call of send `sent` (what take returned) ended at `end`: the service counted it by then,
  // so TAT moves to at least end + k * interval, k the robot's sends since it, itself included.
  void ended(std::uint64_t robot, const PaceRule& rule, std::uint8_t sent, Ms end);

  // The service refused a message for its rate limit: nothing goes until now + the rule's pause,
  // and then one at a time.
  void pause(std::uint64_t robot, const PaceRule& rule, Ms now);

  // When the rule next allows a send (at or before now when it allows one now); when the
  // robot's buckets are full, when the first of their robots may be idle, to look again.
  Ms nextSend(std::uint64_t robot, const PaceRule& rule, Ms now);

  // Whether alerts of the robot wait; while they do, take() without forWaiting refuses.
  void setWaiting(std::uint64_t robot, bool waiting, Ms now);

 private:
  friend struct RobotBudgetsTestAccess;  // sets up slots as concurrent claims leave them

  // Plain words in zeroed pages, read and written only through atomic_ref.
  struct Slot {
    std::uint64_t keyWord;
    std::uint64_t stateWord;
    std::atomic_ref<std::uint64_t> key() { return std::atomic_ref(keyWord); }
    std::atomic_ref<std::uint64_t> state() { return std::atomic_ref(stateWord); }
  };
  // The robot's two buckets; `count` is 1 when both choices name the same bucket.
  struct Buckets {
    Slot* bucket[2];
    std::size_t count;
  };
  struct Found {
    Slot* slot;
    std::uint64_t state;
  };
  // What looking for a robot's slot came to: its live slot, or a step taken for one of its
  // claims (look again), or neither: it has none.
  struct Look {
    std::optional<Found> found;
    bool again = false;
    Slot* free = nullptr;  // when it has none: the first free slot of the bucket with more
    std::uint64_t freeKey = 0;
  };

  // The robot's two buckets; those of the robot with this key whose slot is in `bucket`, or in
  // `slot`.
  Buckets bucketsOf(std::uint64_t robot);
  Buckets bucketsAt(std::size_t bucket, std::uint64_t key);
  Buckets bucketsOf(const Slot& slot, std::uint64_t keyWord);
  // The robot's live slot with its state, claiming one when it has none; nothing when every slot
  // of both its buckets holds a busy robot.
  std::optional<Found> find(std::uint64_t robot, Ms now);
  Look lookFor(const Buckets& buckets, std::uint64_t key);
  std::optional<Found> goLive(const Buckets& buckets, Slot& slot, std::uint64_t keyWord);
  bool takeOverIdle(const Buckets& buckets, Ms now);
  bool settle(const Buckets& buckets, Slot& slot, std::uint64_t keyWord, std::uint64_t word);
  void validate(const Buckets& buckets, Slot& own, std::uint64_t keyWord, std::uint64_t word);
  void release(Slot& slot, std::uint64_t keyWord, std::uint64_t word);
  template <class Change>
  std::optional<std::uint64_t> update(std::uint64_t robot, Ms now, Change change);

  Slot* table();
  Slot* makeTable();

  std::atomic<Slot*> slots_{nullptr};  // set once, by whichever thread makes it first
  const std::size_t buckets_;
};

}  // namespace chat
