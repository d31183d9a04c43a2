#include "messaging/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace drz {
namespace {

// Allocates 5 bytes and fills the first 4 with `n` in the machine's byte order; number_of reads
// the same 4 back.
ByteBlock numbered(uint32_t n) {
  ByteBlock block = ByteBlock::allocate(sizeof n + 1);
  std::memcpy(block.data(), &n, sizeof n);
  return block;
}

uint32_t number_of(const ByteBlock& block) {
  uint32_t n = 0;
  std::memcpy(&n, block.data(), sizeof n);
  return n;
}

TEST(Channel, DeliversInOrderOnceAndDisconnectsOnlyAfterDrain) {
  auto ends = make_channel();
  ASSERT_TRUE(ends);
  ByteBlock out;
  EXPECT_EQ(ends->receiver.try_receive(out), ReceiveStatus::Empty);
  EXPECT_FALSE(ends->receiver.has_pending());
  for (uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(ends->sender.send(numbered(i)));
  // Released with all 100 blocks still queued: the loop below must get 0 to 99 before the first
  // Disconnected.
  ends->sender.release();
  for (uint32_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(ends->receiver.has_pending());
    ASSERT_EQ(ends->receiver.try_receive(out), ReceiveStatus::Received);
    EXPECT_EQ(number_of(out), i);
  }
  EXPECT_EQ(ends->receiver.try_receive(out), ReceiveStatus::Disconnected);
  EXPECT_EQ(ends->receiver.try_receive(out), ReceiveStatus::Disconnected);
}

TEST(Channel, SizeZeroBlockTravelsAsAPresentBlock) {
  auto ends = make_channel();
  // A message of no bytes must still count as one, told apart from an empty queue by its status
  // and from no block by empty().
  ASSERT_TRUE(ends->sender.send(ByteBlock::allocate(0)));
  ByteBlock out;
  ASSERT_EQ(ends->receiver.try_receive(out), ReceiveStatus::Received);
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.data(), empty_placeholder());
  EXPECT_EQ(out.size(), 0u);
}

TEST(Channel, SendAfterReceiverReleaseHandsTheBlockBack) {
  auto ends = make_channel();
  ASSERT_TRUE(ends->sender.send(numbered(1)));  // freed by the release below
  ends->receiver.release();
  ByteBlock block = numbered(7);
  uint8_t* bytes = block.data();
  // A refused send must leave the block with the caller, so using it after std::move is meant
  // here; the equal address shows it is the same block.
  EXPECT_FALSE(ends->sender.send(std::move(block)));
  EXPECT_EQ(block.data(), bytes);
  EXPECT_EQ(number_of(block), 7u);
}

TEST(Channel, ReleasedEndsRefuseAndReportDisconnected) {
  auto ends = make_channel();
  ends->sender.release();
  ends->sender.release();  // a second release does nothing
  EXPECT_FALSE(ends->sender.send(numbered(1)));
  ends->receiver.release();
  ByteBlock out;
  EXPECT_EQ(ends->receiver.try_receive(out), ReceiveStatus::Disconnected);
  EXPECT_FALSE(ends->receiver.has_pending());
}

TEST(Channel, TwoThreadsKeepOrderAndLoseNothing) {
  constexpr uint32_t kCount = 200000;
  auto ends = make_channel();
  std::thread producer([sender = std::move(ends->sender)]() mutable {
    // ASSERT_TRUE returns from the lambda only; the sender then goes, the loop below ends, and the
    // final count shows the loss.
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(sender.send(numbered(i)));
  });  // the sender is released when the thread's lambda is destroyed
  uint32_t expected = 0;
  ByteBlock out;
  for (;;) {
    ReceiveStatus status = ends->receiver.try_receive(out);
    if (status == ReceiveStatus::Disconnected) break;
    if (status == ReceiveStatus::Received) {
      ASSERT_EQ(number_of(out), expected++);
    }
  }
  producer.join();
  EXPECT_EQ(expected, kCount);
}

TEST(Channel, ReceiverReleasedWhileSenderIsBusy) {
  auto ends = make_channel();
  std::atomic<bool> refused{false};
  std::thread producer([&refused, sender = std::move(ends->sender)]() mutable {
    // No upper limit: only a refused send ends this loop, so an unnoticed release would hang the
    // join.
    for (uint32_t i = 0;; ++i) {
      if (!sender.send(numbered(i))) break;
    }
    refused.store(true);
  });
  ByteBlock out;
  for (int received = 0; received < 1000;) {
    if (ends->receiver.try_receive(out) == ReceiveStatus::Received) ++received;
  }
  ends->receiver.release();  // frees the backlog while the producer keeps sending
  producer.join();
  EXPECT_TRUE(refused.load());
}

TEST(Channel, SenderReleasedWhileReceiverIsBusy) {
  constexpr uint32_t kCount = 5000;
  auto ends = make_channel();
  std::atomic<uint32_t> received{0};
  std::thread consumer([&received, receiver = std::move(ends->receiver)]() mutable {
    ByteBlock out;
    for (;;) {
      ReceiveStatus status = receiver.try_receive(out);
      if (status == ReceiveStatus::Disconnected) break;
      if (status == ReceiveStatus::Received) {
        // `received` doubles as the next number expected, since this thread alone changes it.
        ASSERT_EQ(number_of(out), received.load());
        received.fetch_add(1);
      }
    }
  });
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_TRUE(ends->sender.send(numbered(i)));
  ends->sender.release();
  consumer.join();
  EXPECT_EQ(received.load(), kCount);
}

// A receiving end let go with leave_to_sender(): while the sender exists it goes at once and
// leaves the queue to the sender's release; once the sender is gone it stays, and drop() frees
// the queue a slice at a time.
TEST(Channel, LeftToTheSenderOrDroppedInSlices) {
  for (const bool sender_gone : {false, true}) {
    auto ends = make_channel();
    for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(ends->sender.send(numbered(i)));
    if (sender_gone) ends->sender.release();
    ASSERT_EQ(ends->receiver.leave_to_sender(), !sender_gone);
    if (!sender_gone) {
      EXPECT_TRUE(ends->receiver.released());
      EXPECT_FALSE(ends->sender.send(numbered(10)));  // refused, as after release()
      ends->sender.release();                         // frees the ten
      continue;
    }
    EXPECT_FALSE(ends->receiver.released());
    EXPECT_FALSE(ends->receiver.drop(4));
    EXPECT_FALSE(ends->receiver.drop(4));
    ByteBlock out;
    ASSERT_EQ(ends->receiver.try_receive(out), ReceiveStatus::Received);
    EXPECT_EQ(number_of(out), 8u);  // the oldest two were left
    EXPECT_TRUE(ends->receiver.drop(4));
    EXPECT_EQ(ends->receiver.try_receive(out), ReceiveStatus::Disconnected);
  }
}

// The two ends let go at the same time, in each way: every block is freed once, whichever end is
// last (the leak checker and ThreadSanitizer see to it).
TEST(Channel, EndsLettingGoTogetherFreeTheQueueOnce) {
  for (int round = 0; round < 500; ++round) {
    auto ends = make_channel();
    for (uint32_t i = 0; i < 16; ++i) ASSERT_TRUE(ends->sender.send(numbered(i)));
    std::thread sender([&ends] {
      (void)ends->sender.send(numbered(16));
      ends->sender.release();
    });
    if (round % 2 == 0) {
      ends->receiver.release();
    } else if (!ends->receiver.leave_to_sender()) {
      while (!ends->receiver.drop(5)) {
      }
    }
    sender.join();
  }
}

}  // namespace
}  // namespace drz
