/*
 * Chooses the unit by remainder: 4500 leaves 500, so milliseconds stay.
 */
#include "core/duration_text.hpp"

namespace core {

std::string durationText(std::chrono::milliseconds time) {
  auto ms = time.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace core
