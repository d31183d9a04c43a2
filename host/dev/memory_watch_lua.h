// The development mode's readings of a train's memory, on the train's own thread: its Lua heap
// as lua_gc counts it, the bytes its messages own as the hook of message bytes tells them, and
// what it kept at the end of each collection, told by a finaliser that each collection runs.
#pragma once

#include <cstdint>

#include "host/dev/train_memory.h"

struct lua_State;

namespace drz {

// The hook of message bytes: counts them for the calling thread, whose one state they are in.
void count_message_bytes(lua_State* L, int64_t delta);

// The memory of the calling thread's train now, in its state.
MemoryReading read_memory(lua_State* L);

// What the calling thread's train kept through its collections so far.
KeptMemory kept_memory();

// On the train's thread, before its script loads; allocates: under a protected call. Leaves in
// the state a userdata that no script can reach, whose finaliser reads the memory kept and makes
// the next one, for the next collection. It costs the heap some tens of bytes.
void watch_collections(lua_State* L);

}  // namespace drz
