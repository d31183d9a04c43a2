// The channels' counts of blocks sent, kept side by side in a few pages instead of one in each
// channel, so that a host polling hundreds of trains a frame reads a few cache lines rather than
// one per train.
#pragma once

#include <atomic>
#include <cstdint>

namespace drz {

// One channel's count, written by its sender thread alone. Relaxed and release/acquire orders
// are the channel's to choose; see channel.h. While a counter is free, the AddressSanitizer build
// poisons its value, so that a read through a stale pointer is reported.
struct SentCounter {
  std::atomic<uint32_t> value{0};
  SentCounter* next_free = nullptr;  // guarded by the pool's lock while the counter is free
};

// A counter at 0 for a new channel; null when no memory is left. Any thread.
SentCounter* acquire_sent_counter() noexcept;

// Gives a counter back once nobody reads or writes it any more. Any thread.
void release_sent_counter(SentCounter* counter) noexcept;

}  // namespace drz
