#pragma once

#include <cstddef>
#include <functional>

namespace net {

// Gives the memory an I/O thread's calls and connections freed back to the system, when it is
// worth a pass over the allocator's arenas: once the thread has no call in flight again after a
// storm of held calls, which leaves the arenas large, and after kept connections were closed.
class FreedMemory {
 public:
  static FreedMemory& ofThisThread();
  explicit FreedMemory(std::function<void()> giveBack) : giveBack_(std::move(giveBack)) {}

  void callStarted();
  void callEnded();
  void connectionsClosed() { giveBack_(); }

 private:
  std::function<void()> giveBack_;
  std::size_t inFlight_ = 0;
  std::size_t peak_ = 0;  // since memory was last given back after a storm
};

// One call in flight on this thread, from its start to its end.
class CallInFlight {
 public:
  CallInFlight() : memory_(FreedMemory::ofThisThread()) { memory_.callStarted(); }
  ~CallInFlight() { memory_.callEnded(); }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;

 private:
  FreedMemory& memory_;
};

}  // namespace net
