// Loading the module from its file as a server does: dlopen, then its two entry points.
#pragma once

struct lua_State;

namespace drz {

using EntryPoint = int (*)(lua_State*);

// The module's two entry points, and the library they came from (null when linked in).
struct LinkedModule {
  void* library;
  EntryPoint open;
  EntryPoint close;
};

// Loads the module file at `path` (null: drezinator.so beside this program); false after saying
// why not.
bool load_module(const char* path, LinkedModule* module);

void unload_module(const LinkedModule& module);

}  // namespace drz
