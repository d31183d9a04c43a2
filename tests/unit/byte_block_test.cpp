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

// Freed blocks are handed out again, also for another size of the same class; whatever the last
// owner wrote, a new block reads as zeros. Sizes on both sides of the class edges and of the
// largest kept class.
TEST(ByteBlock, ReusedBlocksReadAsZeros) {
  struct Case {
    uint32_t first, then;
  };
  const Case kCases[] = {{1, 1},         {7, 16},        {16, 9},         {17, 32},
                         {100, 128},     {4096, 4096},   {4097, 8192},    {33000, 65536},
                         {65536, 40000}, {65537, 65537}, {300000, 300000}};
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
