#pragma once

#include <algorithm>
#include <cstdint>

// The two words of a robot's slot in RobotBudgets, bit by bit.
namespace chat::slot_words {

// Key word: 48 bits of the robot's hash (never 0: 0 is a free slot) and a 16-bit generation,
// one more for every robot that claims the slot.
inline constexpr int kGenerationShift = 48;
inline constexpr std::uint64_t kKeyMask = (std::uint64_t{1} << kGenerationShift) - 1;

inline std::uint64_t keyOf(std::uint64_t robot) {
  return (robot >> 16 & kKeyMask) | 1;
}
inline std::uint64_t keyPart(std::uint64_t keyWord) {
  return keyWord & kKeyMask;
}
inline std::uint64_t generationOf(std::uint64_t keyWord) {
  return keyWord >> kGenerationShift;
}

// State word, from the low bits: TAT (40 bits, 34 years of milliseconds), sends taken (8, modulo
// 256), calls in flight (5), alerts waiting (1), the generation of the key it belongs to (low 8
// bits) and the phase (2).
enum class Phase : std::uint64_t { free = 0, pending = 1, live = 2, retired = 3 };

struct State {
  Phase phase = Phase::free;
  std::uint64_t generation = 0;  // low 8 bits
  bool waiting = false;
  std::int64_t inFlight = 0;
  std::uint8_t sent = 0;
  std::int64_t tat = 0;
};

inline constexpr std::uint64_t kTatMask = (std::uint64_t{1} << 40) - 1;
inline constexpr std::int64_t kMostInFlight = 31;

inline State decode(std::uint64_t word) {
  return {static_cast<Phase>(word >> 62),
          word >> 54 & 0xff,
          (word >> 53 & 1) != 0,
          static_cast<std::int64_t>(word >> 48 & 0x1f),
          static_cast<std::uint8_t>(word >> 40),
          static_cast<std::int64_t>(word & kTatMask)};
}

inline std::uint64_t encode(const State& state) {
  auto tat = static_cast<std::uint64_t>(std::clamp<std::int64_t>(state.tat, 0, kTatMask));
  auto inFlight = static_cast<std::uint64_t>(std::clamp<std::int64_t>(state.inFlight, 0, 0x1f));
  return static_cast<std::uint64_t>(state.phase) << 62 | (state.generation & 0xff) << 54 |
         std::uint64_t{state.waiting} << 53 | inFlight << 48 | std::uint64_t{state.sent} << 40 |
         tat;
}

inline std::uint64_t phaseWord(Phase phase, std::uint64_t generation) {
  return encode({phase, generation & 0xff, false, 0, 0, 0});
}

inline bool belongsTo(const State& state, std::uint64_t keyWord) {
  return state.generation == (generationOf(keyWord) & 0xff);
}

}  // namespace chat::slot_words
