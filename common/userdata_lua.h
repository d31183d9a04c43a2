// Recognising the module's own full userdata when scripts can reach and replace what is around
// them.
#pragma once

#include <cstring>
#include <lua.hpp>
#include <new>

#include "common/registry_key_lua.h"

namespace drz {

// The full userdata at `index` when its metatable is the table the registry keeps under the
// private light-userdata `key`, else null. Any script can overwrite a name in the registry; this
// key it cannot spell.
inline void* to_registered_userdata(lua_State* L, int index, const void* key) {
  if (lua_type(L, index) != LUA_TUSERDATA || lua_getmetatable(L, index) == 0) return nullptr;
  push_from_registry(L, key);
  const bool own = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return own ? lua_touserdata(L, index) : nullptr;
}

// A holder: a full userdata that a worker's function keeps as its one upvalue. Scripts can
// replace the upvalue, the holder's metatable and the registry (debug library), so a holder is
// recognised by its contents: it has exactly its type's size and begins with the address of its
// type's tag, a static object of the module that no script can write into a userdata.
template <class Holder>
Holder* to_holder(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TUSERDATA || lua_objlen(L, index) != sizeof(Holder)) {
    return nullptr;
  }
  void* block = lua_touserdata(L, index);
  const void* tag = nullptr;
  std::memcpy(&tag, block, sizeof tag);  // the block may be anything of that size
  return tag == &Holder::tag ? static_cast<Holder*>(block) : nullptr;
}

// Pushes a new holder, made before its metatable is set so that its finaliser never meets raw
// memory, with a metatable of its own whose only field is the finaliser `gc`.
template <class Holder>
Holder* push_holder(lua_State* L, lua_CFunction gc) {
  auto* holder = new (lua_newuserdata(L, sizeof(Holder))) Holder();
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, gc);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  return holder;
}

}  // namespace drz
