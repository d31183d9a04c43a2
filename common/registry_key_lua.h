// Values kept in the registry under a private key: the address of a static object, pushed as a
// light userdata, which no script can spell. None of these allocate.
#pragma once

#include <lua.hpp>

namespace drz {

// Pops the value on top into the registry under `key`.
inline void store_in_registry(lua_State* L, const void* key) {
  lua_pushlightuserdata(L, const_cast<void*>(key));
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

// Pushes the value stored under `key` (nil when there is none).
inline void push_from_registry(lua_State* L, const void* key) {
  lua_pushlightuserdata(L, const_cast<void*>(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
}

// Pushes the value stored under `key` and clears the entry: values made under lua_cpcall reach
// the stack this way.
inline void take_from_registry(lua_State* L, const void* key) {
  push_from_registry(L, key);
  lua_pushlightuserdata(L, const_cast<void*>(key));
  lua_pushnil(L);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

}  // namespace drz
