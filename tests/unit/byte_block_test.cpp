#include "messaging/byte_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "messaging/channel.h"

namespace drz {
namespace {

bool all_zero(const ByteBlock& block) {
  for (uint32_t i = 0; i < block.size(); ++i) {
    if (block.data()[i] != 0) return false;
  }
  return true;
}

// A block is never more than a quarter larger than its size, but for the smallest sizes, which
// all get the smallest class; each class's own size gets exactly that class; beyond the largest
// class a block has exactly its size. Every size up to there and a little past.
TEST(ByteBlock, ClassesWasteAtMostAQuarter) {
  constexpr uint32_t kSmallest = 16, kLargest = 65536;
  EXPECT_EQ(block_capacity(0), 0u);
  uint32_t last = 0, classes = 0;
  for (uint32_t size = 1; size <= kLargest + 4096; ++size) {
    const uint32_t capacity = block_capacity(size);
    ASSERT_GE(capacity, size);
    if (size <= kSmallest) {
      ASSERT_EQ(capacity, kSmallest) << size;
    } else {
      ASSERT_LE(uint64_t{capacity} * 4, uint64_t{size} * 5) << size;
    }
    if (size > kLargest) {
      ASSERT_EQ(capacity, size);
    }
    ASSERT_EQ(block_capacity(capacity), capacity) << "class of " << size;
    ASSERT_GE(capacity, last) << size;
    if (capacity != last && size <= kLargest) ++classes;
    last = capacity;
  }
  EXPECT_EQ(classes, 49u) << "four classes to each power of two from 16 to 64 KiB";
  // One byte past a power of two takes the class a quarter above it.
  for (uint32_t power = 32; power <= 32768; power *= 2) {
    EXPECT_EQ(block_capacity(power + 1), power + power / 4) << power;
  }
  for (uint32_t size : {1u, 17u, 1025u, 32769u, 65536u, 65537u, 300000u}) {
    ByteBlock block = ByteBlock::allocate(size);
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(block.capacity(), block_capacity(size)) << size;
  }
}

// Freed blocks are handed out again, also for another size of the same class; whatever the last
// owner wrote, a new block reads as zeros. Sizes on both sides of the class edges and of the
// largest kept class.
TEST(ByteBlock, ReusedBlocksReadAsZeros) {
  struct Case {
    uint32_t first, then;
  };
  const Case kCases[] = {{1, 1},         {7, 16},        {16, 9},        {17, 20},
                         {100, 112},     {113, 128},     {4096, 4096},   {4097, 5120},
                         {33000, 40960}, {65536, 57345}, {65537, 65537}, {300000, 300000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.then);
    uint8_t* first = nullptr;
    {
      ByteBlock block = ByteBlock::allocate(c.first);
      ASSERT_FALSE(block.empty());
      EXPECT_EQ(block.size(), c.first);
      EXPECT_GE(block.capacity(), c.first);
      EXPECT_TRUE(all_zero(block));
      std::memset(block.data(), 0xa5, c.first);
      first = block.data();
    }
    ByteBlock again = ByteBlock::allocate(c.then);
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.size(), c.then);
#if !defined(__SANITIZE_THREAD__)  // which keeps no blocks, so as to hide no race
    if (c.first <= 65536) {
      EXPECT_EQ(again.data(), first) << "the freed block is used again";
    }
#else
    (void)first;
#endif
    EXPECT_TRUE(all_zero(again));
  }
}

// A block freed with the count of its bytes that were written is cleared that far when it is
// handed out again, and reads as zeros over its whole capacity: also for nothing written, a
// write shorter than the block's head, and a write up to the capacity.
TEST(ByteBlock, ReusedBlocksAreClearedAsFarAsTheyWereWritten) {
  struct Case {
    uint32_t size, written, then;
  };
  const Case kCases[] = {{64, 0, 64},           {64, 3, 60},      {64, 64, 64},
                         {100, 100, 112},       {4097, 17, 5120}, {65536, 0, 65536},
                         {65536, 65536, 57345}, {20, 20, 17}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.size << " written " << c.written << " then " << c.then);
    {
      ByteBlock block = ByteBlock::allocate(c.size);
      ASSERT_FALSE(block.empty());
      const uint32_t capacity = block.capacity(), size = block.size();
      ASSERT_LE(c.written, capacity);
      uint8_t* data = block.release();
      std::memset(data, 0x5a, c.written);
      ByteBlock counted(data, capacity, size, c.written);
    }
    ByteBlock again = ByteBlock::allocate(c.then);
    ASSERT_FALSE(again.empty());
    for (uint32_t i = 0; i < again.capacity(); ++i) ASSERT_EQ(again.data()[i], 0) << "byte " << i;
  }
}

// Blocks made on one thread, dirtied and freed on the other, as messages are, come back zeroed
// on either thread; the two threads share the cache (ThreadSanitizer watches it here).
TEST(ByteBlock, BlocksFreedOnTheOtherThreadComeBackZeroed) {
  auto there = make_channel();
  auto back = make_channel();
  ASSERT_TRUE(there && back);
  constexpr int kRounds = 20000;
  auto fresh_dirty = [](int i, int* bad) {
    ByteBlock block = ByteBlock::allocate(static_cast<uint32_t>(1 + (i * 37) % 5000));
    if (!all_zero(block)) ++*bad;
    std::memset(block.data(), 0x5a, block.size());  // for the next owner to find cleared
    return block;
  };
  int other_bad = 0;
  std::thread other([&] {
    ByteBlock block;
    for (int i = 0; i < kRounds;) {
      if (there->receiver.try_receive(block) != ReceiveStatus::Received) continue;
      block = ByteBlock();  // freed here, on the other thread
      while (!back->sender.send(fresh_dirty(i, &other_bad))) {
      }
      ++i;
    }
  });
  int bad = 0, in_flight = 0, received = 0;
  ByteBlock answer;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_TRUE(there->sender.send(fresh_dirty(i * 11, &bad)));
    ++in_flight;
    while (in_flight > 16 || (i == kRounds - 1 && in_flight > 0)) {
      if (back->receiver.try_receive(answer) != ReceiveStatus::Received) continue;
      answer = ByteBlock();  // freed on this thread
      --in_flight;
      ++received;
    }
  }
  other.join();
  EXPECT_EQ(received, kRounds);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(other_bad, 0);
}

}  // namespace
}  // namespace drz
