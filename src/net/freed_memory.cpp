#include "net/freed_memory.hpp"

#include <malloc.h>

#include <algorithm>

namespace net {
namespace {

// Calls in flight at once that make a storm.
constexpr std::size_t kStorm = 1000;

}  // namespace

FreedMemory& FreedMemory::ofThisThread() {
  thread_local FreedMemory memory([] { malloc_trim(0); });
  return memory;
}

void FreedMemory::callStarted() {
  peak_ = std::max(peak_, ++inFlight_);
}

void FreedMemory::callEnded() {
  if (--inFlight_ == 0 && peak_ >= kStorm) {
    peak_ = 0;
    giveBack_();
  }
}

}  // namespace net
