// The host's module table `Drezinator`.
#pragma once

#include <cstdint>

struct lua_State;

namespace drz {

struct TrainEntry;

// Told of each DeinitializeTrain of a registered train, on the host's thread under the registry
// lock, just before the entry goes: it must not call Lua or take the registry's lock.
using DeinitObserver = void (*)(int32_t id, const TrainEntry& entry);

// Process-wide; null, as it starts, for the server. For development tools.
void set_deinit_observer(DeinitObserver observer) noexcept;

// Builds a fresh module table and stores it as the global `Drezinator`; the stack ends where
// it started.
void open_module_table(lua_State* L);

}  // namespace drz
