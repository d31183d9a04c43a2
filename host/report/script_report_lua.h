// What the checker and the development mode both report about scripts: errors with their
// tracebacks, repeated errors folded into one line, warnings shown once per place, and the
// warning for a require that only the current directory satisfies.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "messaging/message_lua.h"

struct lua_State;
struct lua_Debug;

namespace drz {

// Appends an error text to `out`, every short name of the worker's chunk
// ([string "sv_drezinator_v3.lua"]) replaced by `chunk_name` and `indent` put after each line
// break. With `drop_caller`, a last traceback line for the C function of the tool that made the
// call is left out. A report is made whole first and written in one call, so that reports of
// several threads do not mix.
void append_script_text(std::string* out, const char* text, size_t length,
                        const std::string& chunk_name, const char* indent, bool drop_caller);

// The message of an error text: what comes before its traceback.
std::string error_message(const char* text, size_t length);

// Folds repeats of one error: the first of a run is shown whole, the ones after it with the same
// message only count, and a line sums them up once the run ends.
class ErrorFold {
 public:
  // A failed tick. True when its message repeats the last one: counted, not to be shown. When
  // false, `summary` gets the line for the repeats that this error ends, or stays empty.
  bool repeats(const std::string& message, uint64_t tick, std::string* summary);

  // A tick without an error, or the end: `summary` gets the line for the repeats it ends, or stays
  // empty.
  void end_run(std::string* summary);

 private:
  std::string message_;
  bool open_ = false;   // a run is going on
  uint64_t count_ = 0;  // repeats after the first error of the run
  uint64_t first_ = 0;  // tick of the first repeat
  uint64_t last_ = 0;
};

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

// The name for a chunk's source as lua_getinfo gives it: `worker_name` for the worker's chunk,
// the file for "@file", else the source itself.
const char* source_name(const char* source, const char* worker_name);

// What a refusal was, as a warning says it after "warning: ".
std::string describe_refusal(const TypedRefusal& refusal);

// A kind that tells refusals apart at one place.
std::string refusal_kind(const TypedRefusal& refusal);

// Told of a require in the state that finds `file` for `module` only through a relative entry of
// package.path (./?.lua and the like); L is at the loader, whose Lua caller is above it.
using RelativeRequireWarning = void (*)(lua_State* L, const char* module, const char* file);

// What such a require was, as a warning says it after "warning: ", and the kind that tells it
// apart at one place.
std::string describe_relative_require(const char* module, const char* file);
std::string relative_require_kind(const char* module);

// Puts a searcher before the Lua file searcher of package.loaders that calls `warn` for such a
// require and finds nothing itself; the state's own searchers then load the file as before.
// Allocates: run it under a protected call.
void watch_relative_requires(lua_State* L, RelativeRequireWarning warn);

// LuaJIT's require looks for a module's bytecode with dlsym; the failed lookup leaves its message
// in the thread's dlerror buffer, which glibc frees at the thread's exit, too late for a leak
// checker at the process's exit. Frees it now: for a train's thread as it ends.
void free_dlerror_message();

}  // namespace drz
