/*
 * Gives nghttp2 an allocator that reuses blocks: the function table in mem_ leads back to the
 * object through its user pointer. Small requests are rounded up to a power of two, and released
 * blocks go on a list per size. A header before each block records its capacity, so release() and
 * resize() need not be told it.
 */
#include "net/h2_memory.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace net {
namespace {

// Before each block: the bytes it can hold. Its size keeps the block aligned as malloc's are.
struct alignas(std::max_align_t) Header {
  std::size_t capacity;
};

Header* headerOf(void* block) {
  return static_cast<Header*>(block) - 1;
}

}  // namespace

H2Memory::H2Memory(std::size_t keptBytes)
    : maxKeptBytes_(keptBytes),
      mem_{
          this,
          [](std::size_t size, void* self) { return static_cast<H2Memory*>(self)->allocate(size); },
          [](void* block, void* self) { static_cast<H2Memory*>(self)->release(block); },
          [](std::size_t count, std::size_t size, void* self) -> void* {
            // Dividing first catches a product that would wrap round to a small size.
            if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) {
              return nullptr;
            }
            void* block = static_cast<H2Memory*>(self)->allocate(count * size);
            // A reused block still holds old bytes, so zeroing is needed here.
            if (block) std::memset(block, 0, count * size);
            return block;
          },
          [](void* block, std::size_t size, void* self) {
            return static_cast<H2Memory*>(self)->resize(block, size);
          }} {}

H2Memory::~H2Memory() {
  for (FreeBlock* block : free_) {
    while (block) std::free(headerOf(std::exchange(block, block->next)));
  }
}

void* H2Memory::allocate(std::size_t size) {
  std::size_t capacity = size;
  if (size <= kLargest) {
    // A request for 100 bytes becomes 128, class 1; one for 0 bytes becomes 64, class 0.
    capacity = std::bit_ceil(std::max(size, kSmallest));
    FreeBlock*& kept = free_[classOf(capacity)];
    if (kept) {
      FreeBlock* block = std::exchange(kept, kept->next);
      keptBytes_ -= capacity;
      return block;
    }
  }
  if (capacity > std::numeric_limits<std::size_t>::max() - sizeof(Header)) return nullptr;
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + capacity));
  if (!header) return nullptr;
  header->capacity = capacity;
  return header + 1;
}

void H2Memory::release(void* block) {
  if (!block) return;
  std::size_t capacity = headerOf(block)->capacity;
  if (capacity > kLargest || keptBytes_ + capacity > maxKeptBytes_) {
    std::free(headerOf(block));
    return;
  }
  // The list link is written into the freed block itself, so keeping it takes no further memory.
  auto* freed = static_cast<FreeBlock*>(block);
  FreeBlock*& kept = free_[classOf(capacity)];
  freed->next = kept;
  kept = freed;
  keptBytes_ += capacity;
}

void* H2Memory::resize(void* block, std::size_t size) {
  if (!block) return allocate(size);
  if (size == 0) {
    release(block);
    return nullptr;
  }
  std::size_t capacity = headerOf(block)->capacity;
  // Blocks never shrink, and growth within the capacity stays in place: 100 bytes may become 128
  // without a copy.
  if (size <= capacity) return block;
  void* larger = allocate(size);
  // The old block is left untouched and still belongs to the caller, as with realloc.
  if (!larger) return nullptr;
  std::memcpy(larger, block, capacity);
  release(block);
  return larger;
}

}  // namespace net
