#pragma once

#include <nghttp2/nghttp2.h>

#include <array>
#include <bit>
#include <cstddef>

namespace net {

// Built with SENDMSG_NO_RECYCLING, a session keeps no memory for reuse, so that
// AddressSanitizer sees a block used after it was given back.
#ifdef SENDMSG_NO_RECYCLING
inline constexpr std::size_t kH2KeptBytes = 0;
#else
inline constexpr std::size_t kH2KeptBytes = 64 * 1024;
#endif

// The memory of one HTTP/2 session's nghttp2 state. nghttp2 takes and gives back a dozen small
// blocks per stream (the stream, its frames, its copy of the header list, decoded header
// values); kept here by size for the session's next streams, each costs a few instructions
// rather than a malloc and a free. At most kH2KeptBytes are kept; the rest goes back to malloc.
// Used only on the session's thread. nghttp2 must have given back every block before this is
// destroyed.
class H2Memory {
 public:
  explicit H2Memory(std::size_t keptBytes = kH2KeptBytes);
  ~H2Memory();
  H2Memory(const H2Memory&) = delete;
  H2Memory& operator=(const H2Memory&) = delete;

  nghttp2_mem* forNghttp2() { return &mem_; }
  // Bytes of given-back blocks kept for reuse.
  std::size_t keptBytes() const { return keptBytes_; }

 private:
  void* allocate(std::size_t size);
  void release(void* block);
  void* resize(void* block, std::size_t size);

  // Blocks of 64, 128, ... 4096 bytes are kept; larger ones come from malloc each time.
  static constexpr std::size_t kSmallest = 64;
  static constexpr std::size_t kLargest = 4096;
  static constexpr std::size_t kClasses = 7;
  static std::size_t classOf(std::size_t capacity) {
    return static_cast<std::size_t>(std::countr_zero(capacity) - std::countr_zero(kSmallest));
  }
  struct FreeBlock {
    FreeBlock* next;
  };

  std::size_t maxKeptBytes_;
  std::array<FreeBlock*, kClasses> free_{};
  std::size_t keptBytes_ = 0;
  nghttp2_mem mem_;
};

}  // namespace net
