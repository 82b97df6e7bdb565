#include "chat/robot_budgets.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>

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

// Multiplicative hashing: the top 32 bits of the product depend on every bit of the word, so
// that robots whose hashes differ only in a few bits (tests' robots) spread too, and the two
// constants keep where a robot's slot lies apart from its key.
std::uint64_t spread(std::uint64_t bits, std::uint64_t odd) {
  return (bits * odd) >> 32;
}
constexpr std::uint64_t kFirstBucket = 0x9e3779b97f4a7c15;
constexpr std::uint64_t kBucketSum = 0xc2b2ae3d27d4eb4f;

// One of `count` buckets for 32 bits of hash, evenly, without a division.
std::size_t bucketFor(std::uint64_t bits, std::size_t count) {
  return static_cast<std::size_t>((bits * count) >> 32);
}

}  // namespace

RobotBudgets::RobotBudgets(std::size_t slots)
    : buckets_(std::max<std::size_t>((slots + kBucketSlots - 1) / kBucketSlots, 1)) {}

RobotBudgets::~RobotBudgets() {
  if (Slot* slots = slots_.load(std::memory_order_acquire)) {
    munmap(slots, buckets_ * kBucketSlots * sizeof(Slot));
  }
}

RobotBudgets::Slot* RobotBudgets::table() {
  Slot* slots = slots_.load(std::memory_order_acquire);
  return slots != nullptr ? slots : makeTable();
}

// Threads that meet no table at once each make one; the first to publish its table wins and the
// others drop theirs. After that, one acquire load. The pages are the system's zero pages until
// a robot's slot is written: a relay holds only those its robots use. Huge pages are declined,
// or a relay with a few robots would hold 2 MiB for each.
RobotBudgets::Slot* RobotBudgets::makeTable() {
  const std::size_t bytes = buckets_ * kBucketSlots * sizeof(Slot);
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  madvise(pages, bytes, MADV_NOHUGEPAGE);
  auto* made = static_cast<Slot*>(pages);
  Slot* slots = nullptr;
  if (slots_.compare_exchange_strong(slots, made, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return made;
  }
  munmap(pages, bytes);
  return slots;
}

// A robot's two buckets are its first, from its hash, and the other, (h(key) - first) mod the
// bucket count. Seen from either, the other is the same sum less it: whoever meets a slot knows
// both buckets of its robot from where the slot lies and its key.
RobotBudgets::Buckets RobotBudgets::bucketsAt(std::size_t bucket, std::uint64_t key) {
  Slot* slots = table();
  const std::size_t sum = bucketFor(spread(key, kBucketSum), buckets_);
  const std::size_t other = sum >= bucket ? sum - bucket : sum + buckets_ - bucket;
  return {{&slots[bucket * kBucketSlots], &slots[other * kBucketSlots]}, other == bucket ? 1u : 2u};
}

RobotBudgets::Buckets RobotBudgets::bucketsOf(std::uint64_t robot) {
  return bucketsAt(bucketFor(spread(robot, kFirstBucket), buckets_), keyOf(robot));
}

RobotBudgets::Buckets RobotBudgets::bucketsOf(const Slot& slot, std::uint64_t keyWord) {
  return bucketsAt(static_cast<std::size_t>(&slot - table()) / kBucketSlots, keyPart(keyWord));
}

// Claiming a slot is lock-free: a robot's first alerts on several threads may claim several
// slots of its buckets at once, so a claimed slot is pending until it has checked the others.
// It goes live only when no other slot of the robot is live and no other claim of it lies below
// it (pending claims above it it retires first); otherwise it retires itself. Anyone who meets a
// pending slot does that check for it, and anyone who meets a retired one frees it: no alert
// ever waits for another thread. Readers check the key word on both sides of the state they
// read, and every change is a compare-and-swap of the state word as read, so a slot that
// changed hands in between is never mistaken for the robot's.
std::optional<RobotBudgets::Found> RobotBudgets::find(std::uint64_t robot, Ms now) {
  const std::uint64_t key = keyOf(robot);
  const Buckets buckets = bucketsOf(robot);
  while (true) {
    Look look = lookFor(buckets, key);
    if (look.found) return look.found;
    if (look.again) continue;

    // None: claim a free slot, in the bucket with more of them.
    if (look.free != nullptr) {
      std::uint64_t keyWord = look.freeKey;
      std::uint64_t claimed = ((generationOf(keyWord) + 1) & 0xffff) << kGenerationShift | key;
      if (look.free->key().compare_exchange_strong(keyWord, claimed)) {
        if (std::optional<Found> found = goLive(buckets, *look.free, claimed)) return found;
      }
      continue;  // another claim came first, or this one yielded: look again
    }

    // None free: move other robots' claims along, or take over the slot of an idle robot.
    if (!takeOverIdle(buckets, now)) return std::nullopt;
  }
}

// The robot's slots in the order of its buckets: the first live one is its own; one that is not
// live is taken a step along (look again). Meanwhile the free slots are counted, for a claim.
RobotBudgets::Look RobotBudgets::lookFor(const Buckets& buckets, std::uint64_t key) {
  Slot* free[2] = {nullptr, nullptr};
  std::uint64_t freeKey[2] = {0, 0};
  std::size_t freeCount[2] = {0, 0};
  for (std::size_t b = 0; b < buckets.count; ++b) {
    for (Slot* slot = buckets.bucket[b]; slot != buckets.bucket[b] + kBucketSlots; ++slot) {
      std::uint64_t keyWord = slot->key().load();
      if (keyPart(keyWord) == 0) {
        if (freeCount[b]++ == 0) {
          free[b] = slot;
          freeKey[b] = keyWord;
        }
        continue;
      }
      if (keyPart(keyWord) != key) continue;
      std::uint64_t word = slot->state().load();
      if (slot->key().load() != keyWord) return {std::nullopt, true};
      State state = decode(word);
      if (belongsTo(state, keyWord) && state.phase == Phase::live) return {Found{slot, word}};
      if (settle(buckets, *slot, keyWord, word)) return {std::nullopt, true};
    }
  }
  const std::size_t b = freeCount[1] > freeCount[0] ? 1 : 0;
  return {std::nullopt, false, free[b], freeKey[b]};
}

// A slot just claimed, taken along as find() would take it (pending, checked, live) without
// looking through the buckets in between. Nothing when anything else happened to it meanwhile.
std::optional<RobotBudgets::Found> RobotBudgets::goLive(const Buckets& buckets, Slot& slot,
                                                        std::uint64_t keyWord) {
  for (int step = 0; step < 3; ++step) {
    std::uint64_t word = slot.state().load();
    if (slot.key().load() != keyWord) return std::nullopt;
    State state = decode(word);
    if (belongsTo(state, keyWord) && state.phase == Phase::live) return Found{&slot, word};
    if (!settle(buckets, slot, keyWord, word)) return std::nullopt;
  }
  return std::nullopt;
}

// Every slot of both buckets is taken. Moves the first claim that is not live one step along, or
// frees the slot of an idle robot in the bucket with fewer busy ones; true when something
// changed (look again), false when every slot holds a busy robot.
bool RobotBudgets::takeOverIdle(const Buckets& buckets, Ms now) {
  Slot* idleSlot[2] = {nullptr, nullptr};
  std::uint64_t idleKey[2] = {0, 0};
  std::uint64_t idleWord[2] = {0, 0};
  std::size_t busy[2] = {0, 0};
  for (std::size_t b = 0; b < buckets.count; ++b) {
    for (std::size_t i = 0; i < kBucketSlots; ++i) {
      Slot& slot = buckets.bucket[b][i];
      std::uint64_t keyWord = slot.key().load();
      std::uint64_t word = slot.state().load();
      if (slot.key().load() != keyWord) return true;
      State state = decode(word);
      if (!belongsTo(state, keyWord) || state.phase != Phase::live) {
        if (settle(bucketsOf(slot, keyWord), slot, keyWord, word)) return true;
        ++busy[b];
      } else if (!idle(state, now)) {
        ++busy[b];
      } else if (idleSlot[b] == nullptr) {
        idleSlot[b] = &slot;
        idleKey[b] = keyWord;
        idleWord[b] = word;
      }
    }
  }
  std::size_t b = idleSlot[1] != nullptr && (idleSlot[0] == nullptr || busy[1] < busy[0]) ? 1 : 0;
  if (idleSlot[b] == nullptr) return false;
  std::uint64_t retired = phaseWord(Phase::retired, generationOf(idleKey[b]));
  if (idleSlot[b]->state().compare_exchange_strong(idleWord[b], retired)) {
    release(*idleSlot[b], idleKey[b], retired);
  }
  return true;
}

// One step along for a slot that is not live (`buckets` are its robot's): a claim whose state is
// still the last robot's is made pending, a pending one is checked, a retired one freed. False when
// there is none to take.
bool RobotBudgets::settle(const Buckets& buckets, Slot& slot, std::uint64_t keyWord,
                          std::uint64_t word) {
  State state = decode(word);
  if (!belongsTo(state, keyWord)) {
    if (state.phase != Phase::free && state.phase != Phase::retired) return false;
    slot.state().compare_exchange_strong(word, phaseWord(Phase::pending, generationOf(keyWord)));
    return true;
  }
  if (state.phase == Phase::pending) {
    validate(buckets, slot, keyWord, word);
    return true;
  }
  if (state.phase == Phase::retired) {
    release(slot, keyWord, word);
    return true;
  }
  return false;
}

// The slots of the robot's two buckets, in the order of the table, decide: a live one, or a claim
// below this one, wins over it.
void RobotBudgets::validate(const Buckets& buckets, Slot& own, std::uint64_t keyWord,
                            std::uint64_t word) {
  bool yield = false;
  for (std::size_t b = 0; b < buckets.count; ++b) {
    for (std::size_t i = 0; i < kBucketSlots; ++i) {
      Slot& other = buckets.bucket[b][i];
      std::uint64_t otherKey = other.key().load();
      if (keyPart(otherKey) != keyPart(keyWord) || &other == &own) continue;
      std::uint64_t otherWord = other.state().load();
      if (other.key().load() != otherKey) return;  // changed: look again
      State state = decode(otherWord);
      if (belongsTo(state, otherKey) && state.phase == Phase::live) {
        yield = true;
        continue;
      }
      if (belongsTo(state, otherKey) && state.phase == Phase::retired) continue;
      // Pending, or claimed and not yet pending.
      if (&other < &own) {
        yield = true;
      } else if (!other.state().compare_exchange_strong(
                     otherWord, phaseWord(Phase::retired, generationOf(otherKey)))) {
        return;  // it moved on meanwhile: look again
      }
    }
  }
  std::uint64_t next = yield ? phaseWord(Phase::retired, generationOf(keyWord))
                             : phaseWord(Phase::live, generationOf(keyWord));
  own.state().compare_exchange_strong(word, next);
}

void RobotBudgets::release(Slot& slot, std::uint64_t keyWord, std::uint64_t word) {
  std::uint64_t freed = generationOf(keyWord) << kGenerationShift;
  if (!slot.key().compare_exchange_strong(keyWord, freed)) return;
  slot.state().compare_exchange_strong(word, phaseWord(Phase::free, generationOf(keyWord)));
}

template <class Change>
std::optional<std::uint64_t> RobotBudgets::update(std::uint64_t robot, Ms now, Change change) {
  while (true) {
    std::optional<Found> found = find(robot, now);
    if (!found) return std::nullopt;
    State state = decode(found->state);
    if (!change(state)) return std::nullopt;
    std::uint64_t next = encode(state);
    if (found->slot->state().compare_exchange_strong(found->state, next)) return next;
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

// With both buckets full of busy robots, none goes idle before its TAT: the first TAT to come
// is when to look again, and an interval on at most.
RobotBudgets::Ms RobotBudgets::nextSend(std::uint64_t robot, const PaceRule& rule, Ms now) {
  if (std::optional<Found> found = find(robot, now)) {
    return decode(found->state).tat - rule.toleranceMs;
  }
  Ms next = now + std::max<Ms>(rule.intervalMs, 1);
  const Buckets buckets = bucketsOf(robot);
  for (std::size_t b = 0; b < buckets.count; ++b) {
    for (std::size_t i = 0; i < kBucketSlots; ++i) {
      State state = decode(buckets.bucket[b][i].state().load());
      if (state.phase == Phase::live && state.tat > now) next = std::min(next, state.tat);
    }
  }
  return next;
}

void RobotBudgets::setWaiting(std::uint64_t robot, bool waiting, Ms now) {
  update(robot, now, [&](State& state) {
    if (state.waiting == waiting) return false;
    state.waiting = waiting;
    return true;
  });
}

}  // namespace chat
