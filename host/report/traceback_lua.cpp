#include "host/report/traceback_lua.h"

#include <lua.hpp>

namespace drz {

namespace {

// The error as text, followed by a traceback from the debug.traceback of its one upvalue.
int traceback_handler(lua_State* L) {
  if (lua_tostring(L, 1) == nullptr) {  // neither a string nor a number
    if (!luaL_callmeta(L, 1, "__tostring") || !lua_isstring(L, -1)) {
      lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    }
    lua_replace(L, 1);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushvalue(L, 1);
  lua_pushinteger(L, 2);  // from the function that raised the error
  lua_call(L, 2, 1);
  return 1;
}

}  // namespace

void push_traceback_handler(lua_State* L) {
  lua_getfield(L, LUA_GLOBALSINDEX, "debug");
  lua_getfield(L, -1, "traceback");
  lua_remove(L, -2);
  lua_pushcclosure(L, traceback_handler, 1);
}

}  // namespace drz
