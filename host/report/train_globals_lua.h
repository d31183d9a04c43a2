// What the tools put in a train's state in place of three functions of its standard library,
// which a worker's script may call without knowing what they do to the whole server: os.exit
// (it ends the process), os.clock (the process's CPU time, of every thread) and math.randomseed
// (to tell the seed a train's math.random draws from). Each stand-in is a C function, as the
// original is, that checks the arguments as the original does, calls it and tells the tool;
// math.randomseed's carries the original's upvalue, the state of math.random. math.random itself
// stays as it is, compiled by the JIT as before: whether it has drawn is told by that state's
// bytes, which every draw changes. A script sees the originals' results; only tostring shows
// ordinary C functions where LuaJIT's show as builtins.
#pragma once

#include <string>

struct lua_State;

namespace drz {

// What the tool is told; lives as long as the process.
struct TrainGlobalsWatch {
  // os.exit was called, with its arguments as given, before it ends the process; the checker's
  // does not return.
  void (*exiting)(lua_State* L);
  // math.randomseed has seeded with the number; null: not told.
  void (*seeded)(lua_State* L, double seed);
};

// On the train's thread, in its state, before its script loads; allocates: under a protected
// call. The calling thread's watch: one train's state per thread.
void watch_train_globals(lua_State* L, const TrainGlobalsWatch* watch);

// On the train's thread: whether math.random of the watched state has drawn without a
// math.randomseed before it; once true, true for ever.
bool drew_unseeded_random();

// The call of os.exit being told, as a script would write it: "os.exit(3)", "os.exit()".
std::string exit_call_text(lua_State* L);

}  // namespace drz
