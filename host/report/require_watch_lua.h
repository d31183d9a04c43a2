// The warning for a require that finds its file only through a relative entry of package.path,
// which on a server means the server's current directory.
#pragma once

struct lua_State;

namespace drz {

// Told of a require in the state that finds `file` for `module` only through a relative entry of
// package.path (./?.lua and the like); L is at the loader, whose Lua caller is above it.
using RelativeRequireWarning = void (*)(lua_State* L, const char* module, const char* file);

// Puts a searcher before the Lua file searcher of package.loaders that calls `warn` for such a
// require and finds nothing itself; the state's own searchers then load the file as before.
// Allocates: run it under a protected call.
void watch_relative_requires(lua_State* L, RelativeRequireWarning warn);

// LuaJIT's require looks for a module's bytecode with dlsym; the failed lookup leaves its message
// in the thread's dlerror buffer, which glibc frees at the thread's exit, too late for a leak
// checker at the process's exit. Frees it now: for a train's thread as it ends.
void free_dlerror_message();

}  // namespace drz
