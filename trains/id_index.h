// IdIndex: the registry's lookup from train id to entry, an open-addressing table that finds an
// id in a few instructions and one or two cache lines, without a division.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace drz {

struct TrainEntry;

// Linear probing over a power-of-two table kept at most half full; erasing shifts the following
// slots back, so no tombstones build up. Not synchronised: the registry's lock guards it.
class IdIndex {
 public:
  // The entry of `id`, or null.
  TrainEntry* find(int32_t id) const noexcept {
    if (slots_.empty()) return nullptr;
    for (size_t i = home(id);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.entry == nullptr) return nullptr;
      if (slot.id == id) return slot.entry;
    }
  }

  // Adds an id that is not in the index yet. Throws std::bad_alloc, leaving the index as it was.
  void insert(int32_t id, TrainEntry* entry);

  // Removes `id` if present.
  void erase(int32_t id) noexcept;

  size_t size() const noexcept { return count_; }

 private:
  struct Slot {
    int32_t id;
    TrainEntry* entry;  // null: the slot is free
  };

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
