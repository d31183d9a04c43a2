// The stand-in host's session: the server's Lua state, with an allocator that scripts can make
// fail, the module opened on it, the script run, its frames and the module closed.
#pragma once

#include "host/server/module_file.h"
#include "host/server/options.h"

struct lua_State;

namespace drz {

// Slots at the bottom of the host state's stack, filled before the module is opened.
constexpr int kTracebackSlot = 1;  // message handler of every protected call
constexpr int kFrameNameSlot = 2;  // the string "Frame", so that finding it allocates nothing

// Prints the error value on top of the stack, which the message handler made a string, and
// pops it. Allocates nothing, so it works while allocations are made to fail.
void report_error(lua_State* L);

// Makes the host state, opens the module on it, runs the script and its frames, and closes the
// module and the state; returns the exit status, kExitUsage only when there is no state.
int run_server(const Options& options, const LinkedModule& module, int argc, char** argv);

}  // namespace drz
