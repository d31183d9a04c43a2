// What a train holds, in the development mode: its Lua heap and the bytes that its messages own
// outside the heap, read on its own thread at the end of each tick for the table, and the
// warning when what it keeps through a collection keeps doubling.
//
// A heap in use grows between collections and shrinks at each, up to about twice what it keeps
// at the collector's default pause: a reading at the end of a tick says little of growth. What
// the train keeps is read where a collection ends (memory_watch_lua.h); the warning compares
// that with the memory at the end of the train's first second, and tells each doubling past it,
// from a least size on, as the queues' warnings tell theirs.
#pragma once

#include <cstdint>
#include <string>

namespace drz {

// A train's memory at one moment, in bytes.
struct MemoryReading {
  uint64_t heap = 0;      // its Lua heap, as lua_gc counts it
  uint64_t messages = 0;  // what its messages own outside the heap
  uint64_t total() const { return heap + messages; }
};

// What the train kept through its collections so far: how many ended, and the memory at the end
// of the last.
struct KeptMemory {
  uint64_t collections = 0;
  MemoryReading last;
};

// Memory kept below this is never told to grow: a state's own start is some tens of KiB.
constexpr uint64_t kLeastGrowthTold = uint64_t{1} << 20;

// One train's memory and its warning, guarded by the mutex of the train's record.
struct TrainMemory {
  bool read = false;  // a tick or the top-level run has ended
  MemoryReading now;  // at that end
  bool based = false;
  uint64_t base = 0;              // the memory at the end of its first second
  uint64_t base_collections = 0;  // collections ended by then
  uint64_t next_told = 0;         // kept memory that is told next
};

// The end of a tick (or of the top-level run) `age` seconds after the worker started, with what
// the train kept so far: the reading stored, and the text of the warning when what it kept has
// grown past the next doubling since its first second, else empty.
std::string note_memory(TrainMemory* memory, const MemoryReading& now, const KeptMemory& kept,
                        double age);

// KiB with one decimal, thousands grouped: "41.3", "12,592.0".
std::string kib_text(uint64_t bytes);

}  // namespace drz
