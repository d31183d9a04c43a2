// Argument readers shared by the Lua glue of every folder. lua_Integer is 32-bit on the deliverable
// and 64-bit on x86-64 builds; these give both the meaning of the 32-bit build for 32-bit values.
#pragma once

#include <cstdint>
#include <lua.hpp>

namespace drz {

// luaL_checkinteger, keeping the low 32 bits as a signed value.
inline int32_t check_int32(lua_State* L, int arg) {
  return static_cast<int32_t>(static_cast<uint32_t>(luaL_checkinteger(L, arg)));
}

// luaL_checkinteger, keeping the low 32 bits taken as an unsigned value.
inline uint32_t check_uint32(lua_State* L, int arg) {
  return static_cast<uint32_t>(luaL_checkinteger(L, arg));
}

}  // namespace drz
