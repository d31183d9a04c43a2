// The worker thread's run: its Lua state, the script and the tick loop. The steps of the run are
// exposed one by one, so that a tool can drive a script exactly as a worker does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "scheduling/monotonic.h"
#include "trains/worker.h"

struct lua_State;

namespace drz {

// The name under which a worker loads its script; error messages call it
// [string "sv_drezinator_v3.lua"].
constexpr const char kWorkerChunkName[] = "sv_drezinator_v3.lua";

// Stack indices of the name "Think" and of the tick function in a worker's state, for the
// state's whole life.
constexpr int kThinkNameSlot = 1;
constexpr int kTickSlot = 2;

// Creates the worker's state: opens the standard libraries, takes the start instant (stored in
// `start`), installs the environment with the launch's id and channel ends, and leaves only the
// name "Think" and the tick function on the stack, at kThinkNameSlot and kTickSlot. Null when no
// state can be had or memory runs out before the environment is complete; the launch keeps whatever
// was not handed over.
lua_State* open_worker_state(WorkerLaunch& launch, MonotonicInstant& start);

// Compiles the source as a text chunk under the worker's chunk name; returns the Lua status and
// leaves the function, or the error message, on top of the stack.
int load_worker_script(lua_State* L, const std::string& source);

// One tick: Think(simulation time, seconds since `start`) under lua_pcall with the given
// message handler (0 for none). Returns the Lua status; an error leaves its value on top.
int call_worker_tick(lua_State* L, MonotonicInstant start, int handler);

// What a development tool sees of every worker started while it is set. Each call is made on the
// worker's thread, in the worker's state, and must not raise; `train` is what `started` gave.
struct WorkerObserver {
  // The state is open, the tick function at kTickSlot. The tool may set hooks of this state and
  // push one value above kTickSlot, the message handler of the top-level run and every tick.
  void* (*started)(lua_State* L, int32_t train_id);
  // The load failed, its message on top of the stack; the worker ends.
  void (*load_failed)(void* train, lua_State* L, const std::string& source);
  // The top-level run failed, the handler's result on top; the worker ends.
  void (*run_failed)(void* train, lua_State* L);
  // Around each Think call; with an error (status not 0) the handler's result is on top.
  void (*tick_begins)(void* train);
  void (*tick_ended)(void* train, lua_State* L, int status);
  // The state is closed; the worker ends.
  void (*ended)(void* train);
};

// Process-wide; null, as it starts, keeps workers silent. A worker reads it once, as it starts:
// set it before starting the trains it is to see.
void set_worker_observer(const WorkerObserver* observer) noexcept;

// Starts the detached worker thread of a train; on failure the launch stays with the caller.
bool start_train_worker(std::unique_ptr<WorkerLaunch>& launch) noexcept;

}  // namespace drz
