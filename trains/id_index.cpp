#include "trains/id_index.h"

#include <utility>

namespace drz {

IdIndex::~IdIndex() {
  for (const Slot& slot : slots_) delete slot.entry;
}

void IdIndex::insert(int32_t id, std::unique_ptr<TrainEntry>& entry) {
  if ((count_ + 1) * 2 > slots_.size()) grow();  // may throw; nothing has changed yet
  size_t i = home(id);
  while (slots_[i].entry != nullptr) i = (i + 1) & mask_;
  const std::atomic<uint32_t>* sent = entry->from_worker.sent_counter();
  slots_[i] = Slot{id, entry.release(), sent, 0};
  ++count_;
}

std::unique_ptr<TrainEntry> IdIndex::erase(int32_t id) noexcept {
  if (slots_.empty()) return nullptr;
  size_t hole = home(id);
  while (slots_[hole].entry == nullptr || slots_[hole].id != id) {
    if (slots_[hole].entry == nullptr) return nullptr;  // not present
    hole = (hole + 1) & mask_;
  }
  std::unique_ptr<TrainEntry> taken(slots_[hole].entry);
  // Moves back every following slot of the run whose home does not lie between the hole and it,
  // so that each id stays reachable from its home without a gap.
  for (size_t i = (hole + 1) & mask_; slots_[i].entry != nullptr; i = (i + 1) & mask_) {
    const size_t h = home(slots_[i].id);
    const bool reachable_past_hole = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
    if (!reachable_past_hole) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole] = Slot{0, nullptr, nullptr, 0};
  --count_;
  return taken;
}

void IdIndex::grow() {
  const size_t capacity = slots_.empty() ? 16 : slots_.size() * 2;
  std::vector<Slot> old(capacity, Slot{0, nullptr, nullptr, 0});
  old.swap(slots_);
  mask_ = capacity - 1;
  shift_ = 32 - static_cast<uint32_t>(__builtin_ctzll(capacity));
  for (const Slot& slot : old) {
    if (slot.entry == nullptr) continue;
    size_t i = home(slot.id);
    while (slots_[i].entry != nullptr) i = (i + 1) & mask_;
    slots_[i] = slot;
  }
}

}  // namespace drz
