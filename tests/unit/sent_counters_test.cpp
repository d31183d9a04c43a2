#include "messaging/sent_counters.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace drz {
namespace {

// Counters come fresh at 0, are distinct while held, and a released one is handed out again.
TEST(SentCounters, DistinctWhileHeldReusedOnceReleased) {
  std::vector<SentCounter*> held;
  std::set<SentCounter*> distinct;
  for (int i = 0; i < 1500; ++i) {  // more than one page
    SentCounter* counter = acquire_sent_counter();
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter->value.load(), 0u);
    counter->value.store(static_cast<uint32_t>(i) + 1);
    held.push_back(counter);
    distinct.insert(counter);
  }
  EXPECT_EQ(distinct.size(), held.size());
  SentCounter* last = held.back();
  release_sent_counter(last);
  SentCounter* again = acquire_sent_counter();
#if !defined(__SANITIZE_THREAD__)  // whose build takes each counter from the allocator
  EXPECT_EQ(again, last);
#endif
  EXPECT_EQ(again->value.load(), 0u);
  held.back() = again;
  for (SentCounter* counter : held) release_sent_counter(counter);
}

#if !defined(__SANITIZE_THREAD__)
// Counters handed out one after another lie side by side.
TEST(SentCounters, ConsecutiveCountersShareLines) {
  std::vector<SentCounter*> held;
  for (int i = 0; i < 64; ++i) held.push_back(acquire_sent_counter());
  size_t adjacent = 0;
  for (size_t i = 1; i < held.size(); ++i) {
    if (held[i] == held[i - 1] + 1 || held[i] == held[i - 1] - 1) ++adjacent;
  }
  EXPECT_GE(adjacent, held.size() / 2);
  for (SentCounter* counter : held) release_sent_counter(counter);
}
#endif

}  // namespace
}  // namespace drz
