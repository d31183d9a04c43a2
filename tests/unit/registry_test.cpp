#include "trains/registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace drz {
namespace {

// The last launch a fake starter was given; the tests play the worker's part with it.
std::unique_ptr<WorkerLaunch> started;
// Weak, so that it can show whether the flag was freed without keeping it alive itself.
std::weak_ptr<StopFlag> refused_flag;

// Taking the launch keeps the worker's channel ends alive after initialize returns, until the test
// drops them.
bool keep_launch(std::unique_ptr<WorkerLaunch>& launch) {
  started = std::move(launch);
  return true;
}

// Leaves the launch with the caller, as a failing starter must, so that initialize frees it.
bool refuse_launch(std::unique_ptr<WorkerLaunch>& launch) {
  refused_flag = launch->stop_flag;
  return false;
}

// Only the first of the two bytes is set; the tests read it back to tell blocks apart.
ByteBlock byte_block(uint8_t value) {
  ByteBlock block = ByteBlock::allocate(2);
  block.data()[0] = value;
  return block;
}

class RegistryTest : public ::testing::Test {
 protected:
  // The launch is global and would otherwise outlive the test and the registry it came from.
  void TearDown() override { started.reset(); }
  TrainRegistry registry;
};

TEST_F(RegistryTest, InitializeHandsTheWorkerItsEndsAndTheWholeSource) {
  // Eleven characters, a zero byte and four more make 16; with the explicit length the comparison
  // below also covers what follows the zero.
  const std::string source("Think = nil\0tail", 16);
  ASSERT_EQ(registry.initialize(-7, source.data(), source.size(), keep_launch),
            InitOutcome::Started);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->train_id, -7);
  EXPECT_EQ(started->source, source);
  EXPECT_FALSE(started->stop_flag->is_set());

  ByteBlock out;
  // A failed ASSERT inside the lambda leaves only the lambda, not the test.
  registry.with_entry(-7, [](TrainEntry* entry) {
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->to_worker.send(byte_block(1)));
  });
  ASSERT_EQ(started->from_host.try_receive(out), ReceiveStatus::Received);
  EXPECT_EQ(out.data()[0], 1);
  ASSERT_TRUE(started->to_host.send(byte_block(2)));
  registry.with_entry(-7, [&out](TrainEntry* entry) {
    ASSERT_EQ(entry->from_worker.try_receive(out), ReceiveStatus::Received);
  });
  EXPECT_EQ(out.data()[0], 2);
}

TEST_F(RegistryTest, SecondInitializeOfARegisteredIdStartsNothing) {
  ASSERT_EQ(registry.initialize(3, "a", 1, keep_launch), InitOutcome::Started);
  // Moving it out leaves the global null, so the check below proves the starter was not called
  // again.
  auto first = std::move(started);
  EXPECT_EQ(registry.initialize(3, "b", 1, keep_launch), InitOutcome::AlreadyRegistered);
  EXPECT_FALSE(started);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_EQ(first->source, "a");
}

TEST_F(RegistryTest, FailedStartLeavesNothingRegisteredAndFreesTheLaunch) {
  EXPECT_EQ(registry.initialize(5, "x", 1, refuse_launch), InitOutcome::NoThread);
  EXPECT_EQ(registry.size(), 0u);
  // The launch and the entry each held a reference, so expiry shows that both are gone.
  EXPECT_TRUE(refused_flag.expired());
  registry.with_entry(5, [](TrainEntry* entry) { EXPECT_EQ(entry, nullptr); });
  EXPECT_EQ(registry.initialize(5, "x", 1, keep_launch), InitOutcome::Started);
}

TEST_F(RegistryTest, DeinitializeStopsForgetsAndCutsTheHostEnds) {
  ASSERT_EQ(registry.initialize(9, "s", 1, keep_launch), InitOutcome::Started);
  registry.with_entry(9,
                      [](TrainEntry* entry) { ASSERT_TRUE(entry->to_worker.send(byte_block(4))); });
  ASSERT_TRUE(started->to_host.send(byte_block(5)));  // never received: freed on removal

  EXPECT_TRUE(registry.deinitialize(9));
  EXPECT_TRUE(started->stop_flag->is_set());
  // The entry has dropped its reference, which leaves only the launch's.
  EXPECT_EQ(started->stop_flag.use_count(), 1);
  EXPECT_EQ(registry.size(), 0u);
  EXPECT_FALSE(started->to_host.send(byte_block(6)));

  ByteBlock out;  // what the host sent before still reaches the worker, then nothing
  ASSERT_EQ(started->from_host.try_receive(out), ReceiveStatus::Received);
  EXPECT_EQ(out.data()[0], 4);
  EXPECT_EQ(started->from_host.try_receive(out), ReceiveStatus::Disconnected);
  EXPECT_FALSE(registry.deinitialize(9));
}

TEST_F(RegistryTest, ReRegisteredIdGetsFreshChannels) {
  ASSERT_EQ(registry.initialize(1, "old", 3, keep_launch), InitOutcome::Started);
  // Kept alive, or the next keep_launch would free the old worker's ends and flag.
  auto old_worker = std::move(started);
  registry.with_entry(1,
                      [](TrainEntry* entry) { ASSERT_TRUE(entry->to_worker.send(byte_block(1))); });
  ASSERT_TRUE(registry.deinitialize(1));
  ASSERT_EQ(registry.initialize(1, "new", 3, keep_launch), InitOutcome::Started);
  ASSERT_TRUE(old_worker->to_host.send(byte_block(2)) == false);
  ByteBlock out;
  EXPECT_EQ(started->from_host.try_receive(out), ReceiveStatus::Empty);
  registry.with_entry(1, [&out](TrainEntry* entry) {
    EXPECT_EQ(entry->from_worker.try_receive(out), ReceiveStatus::Empty);
  });
  // Both flags are still alive, so different pointers mean different objects, not a reused
  // address.
  EXPECT_FALSE(old_worker->stop_flag == started->stop_flag);
}

// The poll reads the index and the train's counter, and stays true to the channel when trains
// come and go around it and when something takes from the channel behind the registry's back.
TEST_F(RegistryTest, PollSeesWhatWorkersSentAndWhatTheHostTook) {
  ByteBlock out;
  EXPECT_FALSE(registry.has_pending(4));
  EXPECT_EQ(registry.receive(4, out), ReceiveStatus::Disconnected);

  std::vector<std::unique_ptr<WorkerLaunch>> workers;
  for (int32_t id = 0; id < 300; ++id) {  // the index grows several times meanwhile
    ASSERT_EQ(registry.initialize(id, "s", 1, keep_launch), InitOutcome::Started);
    workers.push_back(std::move(started));
    EXPECT_FALSE(registry.has_pending(id));
    if (id % 3 == 0) {
      ASSERT_TRUE(workers.back()->to_host.send(byte_block(static_cast<uint8_t>(id))));
    }
  }
  for (int32_t id = 0; id < 300; id += 2) ASSERT_TRUE(registry.deinitialize(id));
  for (int32_t id = 0; id < 300; ++id) {
    // Odd multiples of 3 remain: 9 was sent to and kept, 6 was sent to but removed, 5 was kept but
    // sent nothing.
    EXPECT_EQ(registry.has_pending(id), id % 2 != 0 && id % 3 == 0) << "id " << id;
  }

  ASSERT_TRUE(workers[3]->to_host.send(byte_block(33)));
  // Block 3 from the loop is still waiting, so it comes out before 33, and the poll must stay true
  // between the two.
  ASSERT_EQ(registry.receive(3, out), ReceiveStatus::Received);
  EXPECT_EQ(out.data()[0], 3);
  EXPECT_TRUE(registry.has_pending(3));
  ASSERT_EQ(registry.receive(3, out), ReceiveStatus::Received);
  EXPECT_EQ(out.data()[0], 33);
  EXPECT_FALSE(registry.has_pending(3));
  EXPECT_EQ(registry.receive(3, out), ReceiveStatus::Empty);

  // Taken behind the registry's back: the poll may say yes once, never no while one waits.
  ASSERT_TRUE(workers[9]->to_host.send(byte_block(99)));
  // Takes both waiting blocks, 9 from the loop and 99, straight from the channel, so
  // registry.receive sees neither go.
  registry.with_entry(9, [&out](TrainEntry* entry) {
    ASSERT_EQ(entry->from_worker.try_receive(out), ReceiveStatus::Received);
    ASSERT_EQ(entry->from_worker.try_receive(out), ReceiveStatus::Received);
  });
  EXPECT_TRUE(registry.has_pending(9));
  // The empty receive brings the poll back in step, and the next send must show again.
  EXPECT_EQ(registry.receive(9, out), ReceiveStatus::Empty);
  EXPECT_FALSE(registry.has_pending(9));
  ASSERT_TRUE(workers[9]->to_host.send(byte_block(100)));
  EXPECT_TRUE(registry.has_pending(9));
}

// What a worker sent and the host never took: a worker still running frees it as it lets go of
// its end; after one that has ended, DeinitializeTrain frees a slice and each later call one
// more, so that no call pays for the whole of it.
TEST_F(RegistryTest, BacklogGoesWithARunningWorkerOrInSlicesAfterAnEndedOne) {
  constexpr size_t kSlice = TrainRegistry::kBacklogSlice;
  for (const bool worker_ended : {false, true}) {
    ASSERT_EQ(registry.initialize(4, "s", 1, keep_launch), InitOutcome::Started);
    for (size_t i = 0; i < 2 * kSlice + 1; ++i) ASSERT_TRUE(started->to_host.send(byte_block(1)));
    if (worker_ended) started->to_host.release();
    ASSERT_TRUE(registry.deinitialize(4));
    EXPECT_TRUE(started->stop_flag->is_set());
    EXPECT_EQ(registry.size(), 0u);
    if (!worker_ended) {
      EXPECT_EQ(registry.backlog_size(), 0u);
      EXPECT_FALSE(started->to_host.send(byte_block(2)));
      started->to_host.release();  // frees the backlog, on the worker's thread
      continue;
    }
    EXPECT_EQ(registry.backlog_size(), 1u);  // kSlice + 1 left
    registry.pay_backlog();
    EXPECT_EQ(registry.backlog_size(), 1u);                                        // 1 left
    EXPECT_EQ(registry.initialize(4, "t", 1, keep_launch), InitOutcome::Started);  // pays too
    EXPECT_EQ(registry.backlog_size(), 0u);
    registry.pay_backlog();  // nothing left to pay
    EXPECT_TRUE(registry.deinitialize(4));
  }
}

}  // namespace
}  // namespace drz
