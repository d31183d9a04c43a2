// Where a warning is: the script line of the nearest Lua caller, named as the tools name it, and
// the places already warned about.
#pragma once

#include <mutex>
#include <string>
#include <vector>

struct lua_State;
struct lua_Debug;

namespace drz {

// Places already warned about (chunk, line and kind), so that a warning on every tick is shown
// once; any thread.
class PlaceSet {
 public:
  // True the first time the place is given.
  bool first_time(const char* chunk, int line, const std::string& kind);

 private:
  struct Place {
    std::string chunk;
    int line;
    std::string kind;
  };
  std::mutex mutex_;
  std::vector<Place> places_;  // guarded by mutex_
};

// The nearest function at or above `level` that has a line, in `ar` with its source ("Sl");
// false when there is none.
bool find_script_line(lua_State* L, int level, lua_Debug* ar);

// The definition of the global Think, when it is a Lua function, in `ar` ("S"); looked at
// without metamethods, under a protected call. False when it is not.
bool find_think_definition(lua_State* L, lua_Debug* ar);

// The name for a chunk's source as lua_getinfo gives it: `worker_name` for the worker's chunk,
// the file for "@file", else the source itself.
const char* source_name(const char* source, const char* worker_name);

}  // namespace drz
