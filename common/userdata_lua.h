// Recognising the module's own full userdata by the identity of their metatables.
#pragma once

#include <lua.hpp>

namespace drz {

// The full userdata at `index` when its metatable is the value at `metatable` (an absolute or
// pseudo-index), else null.
inline void* to_userdata_with(lua_State* L, int index, int metatable) {
  if (lua_type(L, index) != LUA_TUSERDATA || lua_getmetatable(L, index) == 0) return nullptr;
  const bool own = lua_rawequal(L, -1, metatable) != 0;
  lua_pop(L, 1);
  return own ? lua_touserdata(L, index) : nullptr;
}

// The full userdata at `index` when its metatable is the table the registry keeps under the
// private light-userdata `key`, else null. Any script can overwrite a name in the registry; this
// key it cannot spell.
inline void* to_registered_userdata(lua_State* L, int index, const void* key) {
  if (lua_type(L, index) != LUA_TUSERDATA || lua_getmetatable(L, index) == 0) return nullptr;
  lua_pushlightuserdata(L, const_cast<void*>(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
  const bool own = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return own ? lua_touserdata(L, index) : nullptr;
}

// Pushes a new metatable for one holder: its only field is the finaliser `gc`, a closure over the
// metatable itself, so that the finaliser and the functions over the holder recognise it without
// the registry, which a script may empty.
inline void push_holder_metatable(lua_State* L, lua_CFunction gc) {
  lua_createtable(L, 0, 1);
  lua_pushvalue(L, -1);
  lua_pushcclosure(L, gc, 1);
  lua_setfield(L, -2, "__gc");
}

}  // namespace drz
