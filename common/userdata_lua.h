// Recognising the module's own full userdata when scripts can reach and replace what is around
// them.
#pragma once

#include <cstring>
#include <lua.hpp>
#include <new>

namespace drz {

// A full userdata of the module's type T, recognised by its contents: it has exactly T's size
// and begins with the address of T's tag, a static object of the module that no script can write
// into a userdata. Scripts can replace metatables, upvalues and the registry (debug library), so
// none of those decides.
//
// lua_touserdata gives null for every value but a userdata, full or light, and lua_objlen of
// either has no side effect (of a number it would convert the value in place); a light userdata
// has length 0.
template <class T>
T* to_tagged_userdata(lua_State* L, int index) {
  void* block = lua_touserdata(L, index);
  if (block == nullptr || lua_objlen(L, index) != sizeof(T)) return nullptr;
  const void* tag = nullptr;
  std::memcpy(&tag, block, sizeof tag);  // the block may be anything of that size
  return tag == &T::tag ? static_cast<T*>(block) : nullptr;
}

// A holder: a full userdata that a worker's function keeps as its one upvalue.
template <class Holder>
Holder* to_holder(lua_State* L, int index) {
  return to_tagged_userdata<Holder>(L, index);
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
