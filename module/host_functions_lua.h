// The host's module table `Drezinator`.
#pragma once

#include <cstdint>

struct lua_State;

namespace drz {

// Builds a fresh module table and stores it as the global `Drezinator`; the stack ends where
// it started.
void open_module_table(lua_State* L);

}  // namespace drz
