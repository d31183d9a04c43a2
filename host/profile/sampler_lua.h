// Sampling profiles of the trains' Think calls, by function and by line, with the JIT compiler on
// as in a server; for drezinator-host --dev --profile and --check --profile.
//
// LuaJIT's own profiler (luaJIT_profile_start) is the one that sees lines inside compiled code:
// the traces of a state it profiles check for a pending sample at each new line and leave for the
// interpreter, which calls back with the stack. It serves one Lua state of the process at a time,
// and its timer (ITIMER_PROF, with SIGPROF) counts the whole process's CPU time. So the trains take
// turns: a train takes the profiler as one of its ticks begins, when it is free and no other
// train has waited longer, and starts it on its own thread in its own state; it keeps it while no
// other train waits, else for a slice of its CPU or of wall time, and gives it back as a tick ends,
// stopping it on its own thread. (Each start and stop makes that state compile its code anew.)
//
// Samples are taken only while the holder's own thread runs Think: SIGPROF is blocked on every
// thread, from before any other thread starts so that all inherit it, and the holder unblocks it
// for the length of each of its Think calls. So LuaJIT's handler runs only on the holder's thread,
// in its own state, as it would in a program with one state. A signal that came while the holder
// was not in Think is dropped as its next Think begins: its sample would land on Think's first
// line. LuaJIT's own timer of the process's CPU time is stopped as soon as it has started; in its
// place the holder has a timer of its own thread's CPU time (timer_create on
// CLOCK_THREAD_CPUTIME_ID), which signals that thread only, so that a sample stands for the same
// CPU time of the train however busy the other threads keep the machine. (The kernel looks at
// such timers once each of its ticks, which bounds the samples to a few hundred a second of the
// train's CPU time.)
//
// A count hook (lua_sethook) set from each train's own timer would sample every train at once,
// but compiled code never calls a hook: a loop's time would land where its trace leaves, often in
// the function that called it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/profile/stacks.h"
#include "host/report/source_map.h"

struct lua_State;

namespace drz {

struct ProfiledTrain;

// What one train's run was sampled for.
struct TrainProfile {
  int32_t id = 0;
  size_t order = 0;  // among the runs, in the order they started
  StackProfile stacks;
  int64_t sampled_nanoseconds = 0;  // CPU time of the Think calls made while holding the profiler
  uint64_t sampled_ticks = 0;
  uint64_t ticks = 0;  // every Think call
};

// Finds LuaJIT's profiler in the Lua library, makes SIGPROF's handler one that does nothing (the
// disposition that LuaJIT's restores as it stops, so that a late signal is harmless) and blocks
// SIGPROF on the calling thread, whose mask every thread started after it inherits. The main
// thread, once, before any other thread starts; false when the library has no profiler.
bool prepare_profiling();

// A train's thread, once its state is open: the train's run, kept for the end, whose samples name
// each line of the worker's chunk by `sources` (a map that outlives the run, and is not changed
// while it lasts), as its file and line; null without memory.
ProfiledTrain* profile_train(int32_t id, lua_State* L, const SourceMap* sources);

// The train's thread, around each Think call, the state not running.
void profile_tick_begins(ProfiledTrain* train);
void profile_tick_ended(ProfiledTrain* train);

// The train's thread, once its state has closed (lua_close stops LuaJIT's profiler in the state
// that holds it).
void profile_train_ended(ProfiledTrain* train);

// Any thread: takes no more samples and returns a copy of every run's profile, in the order the
// runs started. Once.
std::vector<TrainProfile> close_profiling();

}  // namespace drz
