#include "host/report/require_watch_lua.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <lua.hpp>
#include <string>

namespace drz {

namespace {

// The relative entry of the path that finds the module's file first, if the first entry that
// finds one is relative; its file name in `file`.
bool found_only_relative(const char* path, const char* module, std::string* file) {
  std::string name(module);
  for (char& c : name) {
    if (c == '.') c = '/';
  }
  const char* entry = path;
  while (*entry != '\0') {
    const char* end = std::strchr(entry, ';');
    if (end == nullptr) end = entry + std::strlen(entry);
    std::string candidate;
    for (const char* c = entry; c < end; ++c) {
      if (*c == '?') {
        candidate += name;
      } else {
        candidate += *c;
      }
    }
    if (!candidate.empty() && candidate.find('?') == std::string::npos) {
      if (std::FILE* f = std::fopen(candidate.c_str(), "r")) {
        std::fclose(f);
        if (candidate[0] == '/') return false;
        *file = candidate;
        return true;
      }
    }
    entry = *end == ';' ? end + 1 : end;
  }
  return false;
}

// Where the searchers report; every tool sets the same one for all its states.
std::atomic<RelativeRequireWarning> relative_warning{nullptr};

// The searcher: warns, finds nothing. Reads its arguments before anything with a destructor
// exists, and calls the warning, which must not raise, with nothing alive.
int relative_require_searcher(lua_State* L) {
  const char* module = lua_tostring(L, 1);
  if (module == nullptr) return 0;
  lua_getfield(L, LUA_GLOBALSINDEX, "package");
  if (!lua_istable(L, -1)) return 0;
  lua_getfield(L, -1, "path");
  const char* path = lua_tostring(L, -1);
  if (path == nullptr) return 0;
  char file[512];
  file[0] = '\0';
  try {
    std::string found;
    if (found_only_relative(path, module, &found)) {
      std::snprintf(file, sizeof file, "%s", found.c_str());
    }
  } catch (...) {  // no memory for the names: no warning
  }
  const RelativeRequireWarning warn = relative_warning.load(std::memory_order_relaxed);
  if (file[0] != '\0' && warn != nullptr) warn(L, module, file);
  return 0;
}

}  // namespace

void watch_relative_requires(lua_State* L, RelativeRequireWarning warn) {
  lua_getfield(L, LUA_GLOBALSINDEX, "package");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return;
  }
  lua_getfield(L, -1, "loaders");
  if (!lua_istable(L, -1)) {
    lua_pop(L, 2);
    return;
  }
  relative_warning.store(warn, std::memory_order_relaxed);
  lua_pushcclosure(L, relative_require_searcher, 0);
  const int loaders = lua_gettop(L) - 1;
  const int count = static_cast<int>(lua_objlen(L, loaders));
  for (int i = count; i >= 2; --i) {  // make room at 2, before the Lua file searcher
    lua_rawgeti(L, loaders, i);
    lua_rawseti(L, loaders, i + 1);
  }
  lua_rawseti(L, loaders, 2);
  lua_pop(L, 2);
}

void free_dlerror_message() {
  dlerror();  // the message, if any
  dlerror();  // and the buffer it was in
}

}  // namespace drz
