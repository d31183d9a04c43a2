// The worker thread's run: its Lua state, the script and the tick loop. The steps of the run are
// exposed one by one, so that a tool can drive a script exactly as a worker does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/tool_hooks.h"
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
// was not handed over. With `ends` (for the tools' hooks), the places of the state's channel ends
// go there, and the two holders that own them stay above kTickSlot, for the state's life.
lua_State* open_worker_state(WorkerLaunch& launch, MonotonicInstant& start,
                             WorkerEnds* ends = nullptr);

// Compiles the source as a text chunk under the worker's chunk name; returns the Lua status and
// leaves the function, or the error message, on top of the stack.
int load_worker_script(lua_State* L, const std::string& source);

// One tick: Think(simulation time, seconds since `start`) under lua_pcall with the given
// message handler (0 for none). Returns the Lua status; an error leaves its value on top.
int call_worker_tick(lua_State* L, MonotonicInstant start, int handler);

// Starts the detached worker thread of a train; on failure the launch stays with the caller.
bool start_train_worker(std::unique_ptr<WorkerLaunch>& launch) noexcept;

}  // namespace drz
