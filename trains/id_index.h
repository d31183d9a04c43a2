// IdIndex: the registry's table of trains, an open-addressing table from train id to the entry
// it owns, that finds an id in a few instructions and one or two cache lines, without a
// division.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "trains/train_entry.h"

namespace drz {

// Linear probing over a power-of-two table kept at most half full; erasing shifts the following
// slots back, so no tombstones build up. Each entry is allocated on its own, so that its address
// stays put while the table grows. Not synchronised: the registry's lock guards it.
class IdIndex {
 public:
  IdIndex() = default;
  IdIndex(const IdIndex&) = delete;
  IdIndex& operator=(const IdIndex&) = delete;
  ~IdIndex();  // frees the entries still in it

  // An id's entry, and beside it what a poll of the train reads: the count of blocks its worker
  // has sent towards the host, and how many of them the host has taken, so that a poll with
  // nothing waiting reads this slot and one counter (both dense) and not the entry.
  struct Slot {
    int32_t id;
    TrainEntry* entry;                  // owned; null: the slot is free
    const std::atomic<uint32_t>* sent;  // the entry's from-worker counter, or null
    uint32_t received;                  // the entry's from-worker received count, as last seen
  };

  // The slot of `id`, or null. Valid until the next insert or erase.
  Slot* find(int32_t id) noexcept {
    if (slots_.empty()) return nullptr;
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.entry == nullptr) return nullptr;
      if (slot.id == id) return &slot;
    }
  }

  // Adds an id that is not in the index yet, taking its entry, with `received` 0 and the entry's
  // from-worker counter. Throws std::bad_alloc, leaving the index and `entry` as they were.
  void insert(int32_t id, std::unique_ptr<TrainEntry>& entry);

  // Takes `id` out and hands back its entry; null when it is not in the index.
  std::unique_ptr<TrainEntry> erase(int32_t id) noexcept;

  size_t size() const noexcept { return count_; }

 private:
  // Fibonacci hashing: the top bits of the product, so that ids in a row spread over the table
  // and still share lines.
  size_t home(int32_t id) const noexcept {
    return static_cast<size_t>((static_cast<uint32_t>(id) * 2654435769u) >> shift_) & mask_;
  }

  void grow();

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  uint32_t shift_ = 32;
  size_t count_ = 0;
};

}  // namespace drz
