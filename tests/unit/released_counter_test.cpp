// A sent counter given back to the pool is poisoned until it is handed out again: in the
// AddressSanitizer build a read through a pointer kept past the release is reported, where it
// would otherwise read a counter that the next channel may already own.
#include <gtest/gtest.h>

#include <initializer_list>

#include "messaging/sent_counters.h"

namespace drz {
namespace {

#if defined(__SANITIZE_ADDRESS__)

// The released counter alone is poisoned: its neighbours, still held, stay readable, and the
// pool hands it out again readable and at 0.
TEST(ReleasedSentCounterDeathTest, ReadThroughAStalePointerIsReported) {
  SentCounter* before = acquire_sent_counter();
  SentCounter* counter = acquire_sent_counter();
  SentCounter* after = acquire_sent_counter();
  ASSERT_TRUE(before != nullptr && counter != nullptr && after != nullptr);
  counter->value.store(7, std::memory_order_relaxed);
  release_sent_counter(counter);

  EXPECT_DEATH((void)counter->value.load(std::memory_order_relaxed), "use-after-poison");
  EXPECT_EQ(before->value.load(std::memory_order_relaxed), 0u);
  EXPECT_EQ(after->value.load(std::memory_order_relaxed), 0u);

  SentCounter* again = acquire_sent_counter();
  EXPECT_EQ(again, counter);
  EXPECT_EQ(again->value.load(std::memory_order_relaxed), 0u);
  for (SentCounter* held : {before, again, after}) release_sent_counter(held);
}

#else

TEST(ReleasedSentCounterDeathTest, ReadThroughAStalePointerIsReported) {
  GTEST_SKIP() << "only the AddressSanitizer build poisons released counters";
}

#endif

}  // namespace
}  // namespace drz
