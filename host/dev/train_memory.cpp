/*
 * Stores a train's latest memory reading and decides when to warn that what it keeps through
 * collections is growing. The first call at an age of one second or more only fixes the base and
 * the first threshold; later calls compare the memory kept at the last collection with that
 * threshold.
 */
#include "host/dev/train_memory.h"

#include <cstdio>

#include "host/report/numbers.h"

namespace drz {

namespace {

constexpr double kFirstSecond = 1.0;

// "52 KiB" below a MiB, "2.1 MiB" from there.
std::string memory_text(uint64_t bytes) {
  char text[48];
  if (bytes < (uint64_t{1} << 20)) {
    std::snprintf(text, sizeof text, "%llu KiB",
                  static_cast<unsigned long long>((bytes + 512) >> 10));
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  }
  return text;
}

}  // namespace

std::string note_memory(TrainMemory* memory, const MemoryReading& now, const KeptMemory& kept,
                        double age) {
  memory->read = true;
  memory->now = now;
  if (!memory->based) {
    if (age < kFirstSecond) return std::string();
    memory->based = true;
    memory->base = now.total();
    memory->base_collections = kept.collections;
    // A base of 300 KiB gives 600 and then 1,200 KiB, the first doubling not below the least size.
    // A base of zero starts from 1, as doubling zero would never end the loop.
    memory->next_told = memory->base > 0 ? memory->base * 2 : 1;
    while (memory->next_told < kLeastGrowthTold) memory->next_told *= 2;
    return std::string();
  }
  const uint64_t total = kept.last.total();
  // With no collection ended since the base was taken, the kept reading says nothing new.
  if (kept.collections == memory->base_collections || total < memory->next_told) {
    return std::string();
  }
  // Passes every doubling already reached, so a sudden jump gives one warning; the second
  // condition keeps the doubling from overflowing.
  while (memory->next_told <= total && memory->next_told <= UINT64_MAX / 2) {
    memory->next_told *= 2;
  }
  return "its memory keeps growing: " + memory_text(total) + " after a collection (Lua heap " +
         memory_text(kept.last.heap) + ", messages it holds " + memory_text(kept.last.messages) +
         "), from " + memory_text(memory->base) +
         " at the end of its first second (told again at each doubling; does it keep every "
         "message it receives, or a table that nothing empties?)";
}

std::string kib_text(uint64_t bytes) {
  // Rounded to the nearest tenth in integers: 42,291 bytes give 413 tenths, "41.3".
  const uint64_t tenths = (bytes * 10 + 512) / 1024;
  return grouped(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace drz
