/*
 * Drives H2Memory through the nghttp2_mem callbacks it hands out, as nghttp2 itself would.
 * Released blocks may be kept for reuse, and keptBytes() counts them by block size, not by the
 * size asked for. The tests compare pointers to tell a reused block from a new one.
 */
#include "net/h2_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace net {
namespace {

// The callbacks are plain function pointers, so mem_user_data must go with each call.
void* allocate(H2Memory& memory, std::size_t size) {
  nghttp2_mem* mem = memory.forNghttp2();
  return mem->malloc(size, mem->mem_user_data);
}
void release(H2Memory& memory, void* block) {
  nghttp2_mem* mem = memory.forNghttp2();
  mem->free(block, mem->mem_user_data);
}

TEST(H2Memory, GivesABlockBackOutOnlyForASizeItHolds) {
  H2Memory memory(4096);
  void* block = allocate(memory, 100);  // held in a block of 128 bytes
  release(memory, block);
  EXPECT_EQ(memory.keptBytes(), 128u);

  // 129 bytes do not fit the kept block of 128, while 65 bytes do and take it out again.
  void* larger = allocate(memory, 129);
  EXPECT_NE(larger, block);
  void* same = allocate(memory, 65);
  EXPECT_EQ(same, block);
  EXPECT_EQ(memory.keptBytes(), 0u);
  release(memory, same);
  release(memory, larger);
}

TEST(H2Memory, KeepsNoMoreThanItsBound) {
  H2Memory memory(256);
  std::vector<void*> blocks;
  // These ask for 8 * 64 = 512 bytes, twice the bound, so not all can be kept.
  for (int i = 0; i < 8; ++i) blocks.push_back(allocate(memory, 64));
  blocks.push_back(allocate(memory, 100000));  // never kept, whatever the room
  for (void* block : blocks) {
    release(memory, block);
    EXPECT_LE(memory.keptBytes(), 256u);
  }
  EXPECT_EQ(memory.keptBytes(), 256u);

  H2Memory keepsNothing(0);
  release(keepsNothing, allocate(keepsNothing, 64));
  EXPECT_EQ(keepsNothing.keptBytes(), 0u);
}

TEST(H2Memory, CallocZeroesAReusedBlockAndReallocKeepsTheBytes) {
  H2Memory memory(4096);
  nghttp2_mem* mem = memory.forNghttp2();
  void* dirty = allocate(memory, 200);
  std::memset(dirty, 0xAB, 200);
  release(memory, dirty);
  // 50 * 4 is the 200 bytes just released, so the block full of 0xAB comes back; fresh memory
  // might be zero by chance and prove nothing.
  auto* zeroed = static_cast<unsigned char*>(mem->calloc(50, 4, mem->mem_user_data));
  EXPECT_EQ(zeroed, dirty);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(zeroed), 200), std::string(200, '\0'));
  EXPECT_EQ(mem->calloc(SIZE_MAX / 2, 4, mem->mem_user_data), nullptr);  // the size overflows

  // Grown within its block, across size classes, and past the largest kept size.
  const std::string text = "abcdefghijklmnopqrstuvwxyz";
  std::memcpy(zeroed, text.data(), text.size());
  void* block = zeroed;
  for (std::size_t size : {256u, 300u, 5000u, 70000u}) {
    block = mem->realloc(block, size, mem->mem_user_data);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(block), text.size()), text) << size;
  }
  // Null here means released, not failed, so block must not be used again.
  EXPECT_EQ(mem->realloc(block, 0, mem->mem_user_data), nullptr);  // given back
  // With a null block, realloc acts as malloc.
  void* fresh = mem->realloc(nullptr, 64, mem->mem_user_data);
  ASSERT_NE(fresh, nullptr);
  release(memory, fresh);
  release(memory, nullptr);
}

}  // namespace
}  // namespace net
