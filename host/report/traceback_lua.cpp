#include "host/report/traceback_lua.h"

#include <lua.hpp>

namespace drz {

namespace {

constexpr int kShownFields = 8;     // of a table raised as an error
constexpr size_t kShownBytes = 40;  // of a string among them

// Pushes a short text for the value at `index`: a string quoted and cut, a number or boolean as
// written, anything else by its type.
void push_short_value(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      size_t length = 0;
      const char* text = lua_tolstring(L, index, &length);
      lua_pushliteral(L, "\"");
      lua_pushlstring(L, text, length < kShownBytes ? length : kShownBytes);
      lua_pushstring(L, length < kShownBytes ? "\"" : "...\"");
      lua_concat(L, 3);
      return;
    }
    case LUA_TNUMBER:
      lua_pushvalue(L, index);
      lua_tostring(L, -1);  // the copy becomes its text
      return;
    case LUA_TBOOLEAN:
      lua_pushstring(L, lua_toboolean(L, index) ? "true" : "false");
      return;
    default:
      lua_pushstring(L, luaL_typename(L, index));
  }
}

// Pushes the key at `index` as a table constructor writes it: a name, or [value].
void push_short_key(lua_State* L, int index) {
  if (index < 0) index += lua_gettop(L) + 1;
  size_t length = 0;
  const char* text = lua_type(L, index) == LUA_TSTRING ? lua_tolstring(L, index, &length) : nullptr;
  bool name = text != nullptr && length > 0 && !(text[0] >= '0' && text[0] <= '9');
  for (size_t i = 0; name && i < length; ++i) {
    const char c = text[i];
    name = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (name) {
    lua_pushvalue(L, index);
    return;
  }
  lua_pushliteral(L, "[");
  push_short_value(L, index);
  lua_pushliteral(L, "]");
  lua_concat(L, 3);
}

// Appends `piece` (popped) to the text at `text`, after ", " unless `first`.
void add_piece(lua_State* L, int text, bool first) {
  lua_pushvalue(L, text);
  if (!first) lua_pushliteral(L, ", ");
  lua_pushvalue(L, -2 - (first ? 0 : 1));
  lua_concat(L, first ? 2 : 3);
  lua_replace(L, text);
  lua_pop(L, 1);
}

// Pushes "{1, 2, code = 3, ...}" for the table at `index`, read raw: the array's values first,
// then the other fields in the table's order, at most kShownFields of them.
void push_fields(lua_State* L, int index) {
  lua_pushliteral(L, "");
  const int text = lua_gettop(L);
  const int length = static_cast<int>(lua_objlen(L, index));
  int shown = 0;
  for (int i = 1; i <= length && shown < kShownFields; ++i, ++shown) {
    lua_rawgeti(L, index, i);
    push_short_value(L, -1);
    lua_remove(L, -2);
    add_piece(L, text, shown == 0);
  }
  bool more = shown < length;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    const bool in_array = lua_type(L, -2) == LUA_TNUMBER && lua_tonumber(L, -2) >= 1 &&
                          lua_tonumber(L, -2) <= length &&
                          lua_tonumber(L, -2) == static_cast<int>(lua_tonumber(L, -2));
    if (in_array) {
      lua_pop(L, 1);
      continue;
    }
    if (shown == kShownFields) {
      more = true;
      lua_pop(L, 2);
      break;
    }
    push_short_key(L, -2);
    lua_pushliteral(L, " = ");
    push_short_value(L, -3);
    lua_concat(L, 3);
    lua_remove(L, -2);  // the value; the key stays for lua_next
    add_piece(L, text, shown == 0);
    ++shown;
  }
  lua_pushliteral(L, "{");
  lua_pushvalue(L, text);
  lua_pushstring(L, more ? ", ...}" : "}");
  lua_concat(L, 3);
  lua_remove(L, text);
}

// The error as text, followed by a traceback from the debug.traceback of its one upvalue. A
// table without __tostring is shown with its fields.
int traceback_handler(lua_State* L) {
  if (lua_tostring(L, 1) == nullptr) {  // neither a string nor a number
    if (!luaL_callmeta(L, 1, "__tostring") || !lua_isstring(L, -1)) {
      if (lua_istable(L, 1)) {
        lua_pushliteral(L, "(error object is a table value: ");
        push_fields(L, 1);
        lua_pushliteral(L, ")");
        lua_concat(L, 3);
      } else {
        lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
      }
    }
    lua_replace(L, 1);
  }
  lua_settop(L, 1);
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
