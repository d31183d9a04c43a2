// The think limit of the checker and the development mode: a Think call, or the script's
// top-level run, that has not returned after a set time is reported once per call, with the line
// it is at where the interpreter can tell.
//
// A watchdog thread reads only the atomics of each watched train: the start of its running call
// and the call's number. When a call has run past the limit it marks that call; the train's own
// thread, in a count hook that it set on its own state, sees the mark and reports the line it is
// at. LuaJIT calls no hook inside compiled code (a loop the JIT has compiled), nor while a C
// function runs; when the hook has not reported within a short grace, the watchdog reports the
// call without a line. Whoever claims the call first reports it; a call that returns after being
// marked but before any report is reported as it ends.
#pragma once

#include <atomic>
#include <cstdint>

struct lua_State;

namespace drz {

// Told of a call past the limit, of its tick, 0 for the top-level run: `source` is the chunk's
// source as lua_getinfo gives it ("sv_drezinator_v3.lua" for a worker's script); it and `line`
// are null and 0 when the line is unknown.
// Called on the train's thread or on the watchdog's.
using ThinkLimitReport = void (*)(void* owner, uint64_t tick, const char* source, int line);

// One watched train. Lives as long as the process may still run the train's thread.
struct ThinkWatch {
  void* owner = nullptr;              // passed to the report
  std::atomic<int64_t> started{0};    // nanoseconds of the running call's start; 0 between calls
  std::atomic<uint64_t> tick{0};      // number of the running or last tick; 0 in the top-level run
  std::atomic<uint64_t> call{0};      // calls begun, the top-level run's and the ticks'
  std::atomic<uint64_t> marked{0};    // a call past the limit, for the hook to report
  std::atomic<uint64_t> reported{0};  // the last call reported
  int64_t marked_at = 0;              // watchdog thread only
};

// A limit in seconds from the command line: a finite number above 0, at most a million.
bool parse_think_limit(const char* text, double* seconds);

// Starts the watchdog with the limit in seconds and the report; false when its thread cannot be
// had. Once per process, before any watch is added.
bool start_think_limit(double seconds, ThinkLimitReport report);

// Adds a watch; any thread. Its tick counting starts at 0.
void watch_thinks(ThinkWatch* watch);

// On the train's thread, with its own state: sets the count hook that reports the line, and
// makes the watch this thread's.
void hook_think_limit(lua_State* L, ThinkWatch* watch);

// On the train's thread, before its script loads: turns the state's JIT compiler off (--no-jit),
// so that the count hook runs in every loop and a report has its line.
void turn_compiler_off(lua_State* L);

// What a report without a line says of the place: `compiler_off` when --no-jit is in force.
const char* unknown_line_text(bool compiler_off);

// The train's thread, around each Think call.
void think_begins(ThinkWatch* watch);
void think_ended(ThinkWatch* watch);

// The train's thread, around the script's top-level run, before any Think call: an endless loop
// at the top level never lets the train tick, and is told as one past the limit.
void top_level_begins(ThinkWatch* watch);
inline void top_level_ended(ThinkWatch* watch) { think_ended(watch); }

}  // namespace drz
