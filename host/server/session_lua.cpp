#include "host/server/session_lua.h"

#include <cstdio>
#include <cstring>
#include <lua.hpp>

#include "host/report/program.h"
#include "host/report/traceback_lua.h"
#include "host/server/frame_loop_lua.h"
#include "host/server/host_table_lua.h"

namespace drz {

namespace {

constexpr int kAlwaysStepMul = 1000;  // with pause 0: the collector never rests

// The watch of the running session.
const ServerWatch* server_watch = nullptr;

// What the script's arg table and package.path are built from.
struct ScriptLaunch {
  int argc;
  char** argv;
  int script;
};

// Reached only through an error outside every protected call; the Lua library exits afterwards.
int host_panic(lua_State* L) {
  std::fprintf(stderr, "%s: unprotected Lua error: %s\n", kProgram,
               lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(not a string)");
  return 0;
}

// Sets the global arg as the standalone interpreter does and puts the script's directory first
// on package.path. Called through lua_cpcall with a ScriptLaunch.
int host_prepare(lua_State* L) {
  const auto* launch = static_cast<const ScriptLaunch*>(lua_touserdata(L, 1));
  lua_createtable(L, launch->argc - launch->script - 1, launch->script + 1);
  for (int i = 0; i < launch->argc; ++i) {
    lua_pushstring(L, launch->argv[i]);
    lua_rawseti(L, -2, i - launch->script);
  }
  lua_setfield(L, LUA_GLOBALSINDEX, "arg");

  const char* script = launch->argv[launch->script];
  const char* slash = std::strrchr(script, '/');
  lua_getfield(L, LUA_GLOBALSINDEX, "package");
  if (slash != nullptr) {
    lua_pushlstring(L, script, static_cast<std::size_t>(slash - script));
  } else {
    lua_pushliteral(L, ".");
  }
  lua_pushliteral(L, "/?.lua;");
  lua_getfield(L, -3, "path");
  lua_concat(L, 3);
  lua_setfield(L, -2, "path");
  return 0;
}

// Leaves the message handler and the name "Frame" in their slots.
void fill_slots(lua_State* L) {
  push_traceback_handler(L);  // at kTracebackSlot
  lua_pushliteral(L, "Frame");
}

// Opens the module as the server does; false when gmod13_open did not leave the stack as it
// found it. A value of the host's own sits below the module's frame to show that.
bool open_module(lua_State* L, EntryPoint open) {
  static int below_marker;
  lua_pushlightuserdata(L, &below_marker);
  int height = lua_gettop(L);
  open(L);
  int after = lua_gettop(L);
  if (after != height || lua_touserdata(L, height) != &below_marker) {
    std::fprintf(stderr,
                 "%s: gmod13_open did not leave the stack as it found it (height %d, then %d)\n",
                 kProgram, height, after);
    return false;
  }
  lua_pop(L, 1);
  return true;
}

// Loads and runs the script with its arguments; false after reporting an error.
bool run_script(lua_State* L, int argc, char** argv, int script) {
  ScriptLaunch launch{argc, argv, script};
  if (lua_cpcall(L, host_prepare, &launch) != 0 || luaL_loadfile(L, argv[script]) != 0) {
    report_error(L);
    return false;
  }
  int count = argc - script - 1;
  if (!lua_checkstack(L, count)) {
    std::fprintf(stderr, "%s: too many script arguments\n", kProgram);
    return false;
  }
  for (int i = script + 1; i < argc; ++i) lua_pushstring(L, argv[i]);
  if (lua_pcall(L, count, 0, kTracebackSlot) != 0) {
    report_error(L);
    return false;
  }
  return true;
}

// Everything between making the state ready and closing the module; returns the exit status.
int run_session(lua_State* L, EntryPoint open, const Options& options, int argc, char** argv) {
  if (!open_module(L, open)) return kExitFailed;
  if (!run_script(L, argc, argv, options.script)) return kExitFailed;
  if (!has_frame_function(L)) return kExitOk;
  return run_frames(L, options, server_watch->after_frame);
}

}  // namespace

void report_error(lua_State* L) {
  const char* message =
      lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "(error object is not a string)";
  std::fprintf(stderr, "%s: %s\n", kProgram, message);
  if (server_watch != nullptr && server_watch->error_hints != nullptr &&
      lua_type(L, -1) == LUA_TSTRING) {
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    try {
      std::fputs(server_watch->error_hints(text, length).c_str(), stderr);
    } catch (...) {  // no memory for the hints
    }
  }
  lua_pop(L, 1);
}

int run_server(const Options& options, const LinkedModule& module, const ServerWatch& watch,
               int argc, char** argv) {
  server_watch = &watch;
  EntryPoint open = module.open;
  EntryPoint close = module.close;

  HostAllocator allocator;
  lua_State* L = new_host_state(&allocator);
  if (L == nullptr) {
    std::fprintf(stderr, "%s: cannot create the Lua state\n", kProgram);
    return kExitUsage;
  }
  lua_atpanic(L, host_panic);
  if (options.gc_always) {
    lua_gc(L, LUA_GCSETPAUSE, 0);
    lua_gc(L, LUA_GCSETSTEPMUL, kAlwaysStepMul);
  }
  luaL_openlibs(L);
  host_table_open(L, &allocator);
  fill_slots(L);

  int status = run_session(L, open, options, argc, argv);

  allocator.limited = false;  // the shutdown never runs short of memory
  close(L);
  lua_close(L);
  return status;
}

}  // namespace drz
