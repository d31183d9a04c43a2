// libFuzzer harness: one channel, a sender thread and a receiver thread, each running a script
// decoded from its half of the input: sends, yields and an early release on one side;
// try_receive, has_pending, yields and an early release on the other. Checked: blocks arrive
// exactly once and in order, Disconnected comes only after everything sent was received, a
// refused block is handed back untouched, and every block's bytes are freed exactly once by
// the time both ends are gone (allocator hooks count the live blocks).
#include <sanitizer/allocator_interface.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "messaging/byte_block.h"
#include "messaging/channel.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "channel check failed: %s\n", what);
  std::abort();
}

void expect(bool ok, const char* what) {
  if (!ok) fail(what);
}

// The bytes of every block made for this input, cleared by the free hook when the allocator
// frees them: what stays set at the end was leaked, a second free of one is the sanitizer's.
constexpr int kMostBlocks = 4096;
std::atomic<const void*> live[kMostBlocks];
std::atomic<int> live_count{0};
std::atomic<int> used{0};

void on_free(const volatile void* ptr) {
  if (ptr == nullptr) return;
  const int n = used.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    const void* expected = const_cast<const void*>(ptr);
    if (live[i].compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
      live_count.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
  }
}

void on_malloc(const volatile void*, size_t) {}

[[maybe_unused]] const int hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);

// A block of 4 + extra bytes that starts with its sequence number; registered as live. Only
// the sender thread makes blocks, so slots are taken in order.
drz::ByteBlock make_block(uint32_t seq, uint32_t extra) {
  drz::ByteBlock block = drz::ByteBlock::allocate(4 + extra);
  if (block.empty()) std::abort();
  std::memcpy(block.data(), &seq, 4);
  const int slot = used.load(std::memory_order_relaxed);
  if (slot == kMostBlocks) std::abort();
  live[slot].store(block.data(), std::memory_order_relaxed);
  live_count.fetch_add(1, std::memory_order_relaxed);
  used.store(slot + 1, std::memory_order_release);
  return block;
}

uint32_t seq_of(const drz::ByteBlock& block) {
  uint32_t seq;
  std::memcpy(&seq, block.data(), 4);
  return seq;
}

// How many sends the channel accepted. The receiver reads it only after Disconnected, which the
// sender's release publishes.
std::atomic<uint32_t> accepted{0};

void run_sender(drz::MessageSender sender, const uint8_t* ops, size_t count) {
  uint32_t next = 0;
  bool released = false;
  for (size_t i = 0; i < count && next < kMostBlocks - 1; ++i) {
    const uint8_t op = ops[i];
    if (op >= 0xF0) {
      sender.release();
      released = true;
    } else if (op % 8 == 7) {
      std::this_thread::yield();
    } else {
      drz::ByteBlock block = make_block(next, op / 8u % 32u);
      uint8_t* bytes = block.data();
      if (sender.send(std::move(block))) {
        expect(!released, "a released sender sent");
        ++next;
        accepted.store(next, std::memory_order_relaxed);
      } else {
        expect(block.data() == bytes && seq_of(block) == next, "a refused block came back");
      }
    }
  }
  sender.release();  // publishes `accepted` to the receiver through the disconnect
}

void run_receiver(drz::MessageReceiver receiver, const uint8_t* ops, size_t count) {
  uint32_t expected = 0;
  drz::ByteBlock out;
  auto receive = [&] {
    const drz::ReceiveStatus status = receiver.try_receive(out);
    if (status == drz::ReceiveStatus::Received) {
      expect(!out.empty() && seq_of(out) == expected, "blocks arrive once and in order");
      ++expected;
    } else if (status == drz::ReceiveStatus::Disconnected && !receiver.released()) {
      expect(expected == accepted.load(std::memory_order_relaxed),
             "disconnected before everything sent was received");
    }
    return status;
  };
  for (size_t i = 0; i < count; ++i) {
    const uint8_t op = ops[i];
    if (op >= 0xF0) {
      receiver.release();
    } else if (op % 8 == 6) {
      std::this_thread::yield();
    } else if (op % 8 == 5) {
      if (receiver.has_pending()) {
        expect(receive() == drz::ReceiveStatus::Received, "pending means received");
      }
    } else {
      receive();
    }
  }
  if (!receiver.released()) {
    while (receive() != drz::ReceiveStatus::Disconnected) {  // the last drain
    }
    expect(expected == accepted.load(std::memory_order_relaxed), "everything sent arrived");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = 1 + data[0] * (size - 1) / 256;  // sender ops, then receiver ops
  used.store(0);
  live_count.store(0);
  accepted.store(0);
  {
    auto ends = drz::make_channel();
    if (!ends) return 0;
    std::thread sender(run_sender, std::move(ends->sender), data + 1, split - 1);
    std::thread receiver(run_receiver, std::move(ends->receiver), data + split, size - split);
    sender.join();
    receiver.join();
  }
  expect(live_count.load() == 0, "every block freed once both ends are gone");
  return 0;
}
