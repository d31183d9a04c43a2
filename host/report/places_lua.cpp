/*
 * Finds the script position a warning concerns and tells whether it was already reported. The two
 * find functions fill a lua_Debug, whose source field source_name can turn into the name to show;
 * PlaceSet compares chunk, line and kind under its lock.
 */
#include "host/report/places_lua.h"

#include <cstring>
#include <lua.hpp>

#include "trains/worker_lua.h"

namespace drz {

bool PlaceSet::first_time(const char* chunk, int line, const std::string& kind) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const Place& p : places_) {
    if (p.line == line && p.kind == kind && p.chunk == chunk) return false;
  }
  places_.push_back(Place{chunk, line, kind});
  return true;
}

bool find_script_line(lua_State* L, int level, lua_Debug* ar) {
  for (; lua_getstack(L, level, ar) != 0; ++level) {
    // A C function has currentline -1, so the loop climbs past it to its caller.
    lua_getinfo(L, "Sl", ar);
    if (ar->currentline > 0) return true;
  }
  return false;
}

namespace {

struct ThinkLookup {
  lua_Debug* ar;
  bool found;
};

int look_up_think(lua_State* L) {
  auto* lookup = static_cast<ThinkLookup*>(lua_touserdata(L, 1));
  lua_pushliteral(L, "Think");
  lua_rawget(L, LUA_GLOBALSINDEX);
  if (!lua_isfunction(L, -1) || lua_iscfunction(L, -1)) return 0;
  // The ">" takes the function from the stack top and pops it.
  lua_getinfo(L, ">S", lookup->ar);
  lookup->found = true;
  return 0;
}

}  // namespace

bool find_think_definition(lua_State* L, lua_Debug* ar) {
  ThinkLookup lookup{ar, false};
  if (lua_cpcall(L, look_up_think, &lookup) != 0) {
    // A failed lua_cpcall leaves its error value on the stack; popping it keeps the caller's stack
    // level.
    lua_pop(L, 1);
    return false;
  }
  return lookup.found;
}

const char* source_name(const char* source, const char* worker_name) {
  if (std::strcmp(source, kWorkerChunkName) == 0) return worker_name;
  // The result points into one of the arguments, so it lives no longer than they do.
  return source[0] == '@' || source[0] == '=' ? source + 1 : source;
}

}  // namespace drz
