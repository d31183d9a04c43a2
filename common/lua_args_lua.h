// Argument readers shared by the Lua glue of every folder. lua_Integer is 32-bit on the deliverable
// and 64-bit on x86-64 builds; the integer readers give every build exactly what the deliverable's
// luaL_checkinteger gives.
#pragma once

#include <cstdint>
#include <lua.hpp>

namespace drz {

// The 32-bit conversion of a number: truncated toward zero when that fits in 32 bits, else
// -2147483648 (the x86 instruction's answer for NaN, infinities and every value out of range).
inline int32_t number_to_int32(lua_Number n) {
  if (n > -2147483649.0 && n < 2147483648.0) return static_cast<int32_t>(n);  // NaN fails both
  return INT32_MIN;
}

// luaL_checkinteger as the deliverable has it, numeric strings and argument error included: a
// 64-bit build reads the number (luaL_checknumber accepts and reports the same) and converts it
// as the 32-bit library does.
inline int32_t check_int32(lua_State* L, int arg) {
  if constexpr (sizeof(lua_Integer) == sizeof(int32_t)) {
    return static_cast<int32_t>(luaL_checkinteger(L, arg));
  } else {
    return number_to_int32(luaL_checknumber(L, arg));
  }
}

// check_int32 taken as an unsigned value.
inline uint32_t check_uint32(lua_State* L, int arg) {
  return static_cast<uint32_t>(check_int32(L, arg));
}

}  // namespace drz
