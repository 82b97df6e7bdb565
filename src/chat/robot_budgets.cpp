#include "chat/robot_budgets.hpp"

#include <algorithm>
#include <bit>

#include "chat/robot_slot_words.hpp"

namespace chat {
namespace {

using namespace slot_words;
using Ms = RobotBudgets::Ms;

// A robot that has nothing in flight, nothing waiting and whose TAT has passed is as if it had
// never sent: its slot may go to another robot.
bool idle(const State& state, Ms now) {
  return state.phase == Phase::live && !state.waiting && state.inFlight == 0 && state.tat <= now;
}

}  // namespace

RobotBudgets::RobotBudgets(std::size_t slots)
    : bucketMask_(std::bit_ceil(std::max<std::size_t>(slots / kBucketSlots, 1)) - 1) {}

RobotBudgets::~RobotBudgets() {
  delete[] slots_.load(std::memory_order_acquire);
}

// Threads that meet no table at once each make one; the first to publish its table wins and the
// others drop theirs. After that, one acquire load.
RobotBudgets::Slot* RobotBudgets::table() {
  Slot* slots = slots_.load(std::memory_order_acquire);
  if (slots != nullptr) return slots;
  auto* made = new Slot[(bucketMask_ + 1) * kBucketSlots];
  if (slots_.compare_exchange_strong(slots, made, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return made;
  }
  delete[] made;
  return slots;
}

// Claiming a slot is lock-free: a robot's first alerts on several threads may claim several
// slots of its bucket at once, so a claimed slot is pending until it has checked the others.
// It goes live only when no other slot of the robot is live and no other claim of it lies below
// it (pending claims above it it retires first); otherwise it retires itself. Anyone who meets a
// pending slot does that check for it, and anyone who meets a retired one frees it: no alert
// ever waits for another thread. Readers check the key word on both sides of the state they
// read, and every change is a compare-and-swap of the state word as read, so a slot that
// changed hands in between is never mistaken for the robot's.
std::optional<RobotBudgets::Found> RobotBudgets::find(std::uint64_t robot, Ms now) {
  const std::uint64_t key = keyOf(robot);
  Slot* bucket = &table()[(robot & bucketMask_) * kBucketSlots];
  while (true) {
    bool again = false;
    // The robot's slot, when it has one.
    for (std::size_t i = 0; i < kBucketSlots && !again; ++i) {
      Slot& slot = bucket[i];
      std::uint64_t keyWord = slot.key.load();
      if (keyPart(keyWord) != key) continue;
      std::uint64_t word = slot.state.load();
      if (slot.key.load() != keyWord) {
        again = true;
      } else if (State state = decode(word);
                 belongsTo(state, keyWord) && state.phase == Phase::live) {
        return Found{&slot, word};
      } else {
        again = settle(bucket, slot, keyWord, word);
      }
    }
    if (again) continue;

    // None: claim the first free slot.
    for (std::size_t i = 0; i < kBucketSlots && !again; ++i) {
      std::uint64_t keyWord = bucket[i].key.load();
      if (keyPart(keyWord) != 0) continue;
      std::uint64_t claimed = ((generationOf(keyWord) + 1) & 0xffff) << kGenerationShift | key;
      bucket[i].key.compare_exchange_strong(keyWord, claimed);
      again = true;  // claimed, or another claim came first: look again
    }
    if (again) continue;

    // None free: move other robots' claims along, and take over the slot of an idle robot.
    for (std::size_t i = 0; i < kBucketSlots && !again; ++i) {
      Slot& slot = bucket[i];
      std::uint64_t keyWord = slot.key.load();
      std::uint64_t word = slot.state.load();
      if (slot.key.load() != keyWord) {
        again = true;
        continue;
      }
      State state = decode(word);
      if (!belongsTo(state, keyWord) || state.phase != Phase::live) {
        again = settle(bucket, slot, keyWord, word);
      } else if (idle(state, now)) {
        std::uint64_t retired = phaseWord(Phase::retired, generationOf(keyWord));
        if (slot.state.compare_exchange_strong(word, retired)) release(slot, keyWord, retired);
        again = true;
      }
    }
    if (!again) return std::nullopt;
  }
}

// One step along for a slot that is not live: a claim whose state is still the last robot's is
// made pending, a pending one is checked, a retired one freed. False when there is none to take.
bool RobotBudgets::settle(Slot* bucket, Slot& slot, std::uint64_t keyWord, std::uint64_t word) {
  State state = decode(word);
  if (!belongsTo(state, keyWord)) {
    if (state.phase != Phase::free && state.phase != Phase::retired) return false;
    slot.state.compare_exchange_strong(word, phaseWord(Phase::pending, generationOf(keyWord)));
    return true;
  }
  if (state.phase == Phase::pending) {
    validate(bucket, slot, keyWord, word);
    return true;
  }
  if (state.phase == Phase::retired) {
    release(slot, keyWord, word);
    return true;
  }
  return false;
}

void RobotBudgets::validate(Slot* bucket, Slot& own, std::uint64_t keyWord, std::uint64_t word) {
  bool yield = false;
  for (std::size_t i = 0; i < kBucketSlots; ++i) {
    Slot& other = bucket[i];
    if (&other == &own) continue;
    std::uint64_t otherKey = other.key.load();
    if (keyPart(otherKey) != keyPart(keyWord)) continue;
    std::uint64_t otherWord = other.state.load();
    if (other.key.load() != otherKey) return;  // changed: look again
    State state = decode(otherWord);
    if (belongsTo(state, otherKey) && state.phase == Phase::live) {
      yield = true;
      continue;
    }
    if (belongsTo(state, otherKey) && state.phase == Phase::retired) continue;
    // Pending, or claimed and not yet pending.
    if (&other < &own) {
      yield = true;
    } else if (!other.state.compare_exchange_strong(
                   otherWord, phaseWord(Phase::retired, generationOf(otherKey)))) {
      return;  // it moved on meanwhile: look again
    }
  }
  std::uint64_t next = yield ? phaseWord(Phase::retired, generationOf(keyWord))
                             : phaseWord(Phase::live, generationOf(keyWord));
  own.state.compare_exchange_strong(word, next);
}

void RobotBudgets::release(Slot& slot, std::uint64_t keyWord, std::uint64_t word) {
  std::uint64_t freed = generationOf(keyWord) << kGenerationShift;
  if (!slot.key.compare_exchange_strong(keyWord, freed)) return;
  slot.state.compare_exchange_strong(word, phaseWord(Phase::free, generationOf(keyWord)));
}

template <class Change>
std::optional<std::uint64_t> RobotBudgets::update(std::uint64_t robot, Ms now, Change change) {
  while (true) {
    std::optional<Found> found = find(robot, now);
    if (!found) return std::nullopt;
    State state = decode(found->state);
    if (!change(state)) return std::nullopt;
    std::uint64_t next = encode(state);
    if (found->slot->state.compare_exchange_strong(found->state, next)) return next;
  }
}

std::optional<std::uint8_t> RobotBudgets::take(std::uint64_t robot, const PaceRule& rule, Ms now,
                                               bool forWaiting) {
  std::optional<std::uint64_t> taken = update(robot, now, [&](State& state) {
    if (now < state.tat - rule.toleranceMs || state.inFlight >= kMostInFlight) return false;
    if (!forWaiting && state.waiting) return false;
    state.tat = std::max(state.tat, now) + rule.intervalMs;
    ++state.sent;
    ++state.inFlight;
    return true;
  });
  if (!taken) return std::nullopt;
  return decode(*taken).sent;
}

void RobotBudgets::ended(std::uint64_t robot, const PaceRule& rule, std::uint8_t sent, Ms end) {
  update(robot, end, [&](State& state) {
    std::int64_t since = static_cast<std::uint8_t>(state.sent - sent) + 1;
    state.tat = std::max(state.tat, end + since * rule.intervalMs);
    --state.inFlight;
    return true;
  });
}

void RobotBudgets::pause(std::uint64_t robot, const PaceRule& rule, Ms now) {
  update(robot, now, [&](State& state) {
    state.tat = std::max(state.tat, now + rule.pauseMs + rule.toleranceMs);
    return true;
  });
}

RobotBudgets::Ms RobotBudgets::nextSend(std::uint64_t robot, const PaceRule& rule, Ms now) {
  std::optional<Found> found = find(robot, now);
  if (!found) return now + std::max<Ms>(rule.intervalMs, 1);
  return decode(found->state).tat - rule.toleranceMs;
}

void RobotBudgets::setWaiting(std::uint64_t robot, bool waiting, Ms now) {
  update(robot, now, [&](State& state) {
    if (state.waiting == waiting) return false;
    state.waiting = waiting;
    return true;
  });
}

}  // namespace chat
