// The two symbols the server looks up when it loads and unloads the module.
#include "module/host_functions_lua.h"

#define DRZ_EXPORT extern "C" __attribute__((visibility("default")))

DRZ_EXPORT int gmod13_open(lua_State* L) {
  drz::open_module_table(L);
  return 0;
}

// Stops nothing: workers keep running, and the library stays mapped for them.
DRZ_EXPORT int gmod13_close(lua_State* /*L*/) { return 0; }
