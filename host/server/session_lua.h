// The stand-in host's session: the server's Lua state, with an allocator that scripts can make
// fail, the module opened on it, the script run, its frames and the module closed.
#pragma once

#include <cstddef>
#include <string>

#include "host/server/module_file.h"
#include "host/server/options.h"

struct lua_State;

namespace drz {

// Slots at the bottom of the host state's stack, filled before the module is opened.
constexpr int kTracebackSlot = 1;  // message handler of every protected call
constexpr int kFrameNameSlot = 2;  // the string "Frame", so that finding it allocates nothing

// What the development mode adds to the stand-in host; all null for the plain stand-in.
struct ServerWatch {
  // The lines to print under an error of the host script, or none.
  std::string (*error_hints)(const char* text, size_t length) = nullptr;
  // Called after each frame, on the host's thread.
  void (*after_frame)() = nullptr;
};

// Prints the error value on top of the stack, which the message handler made a string, and
// pops it, with the watch's hints. Allocates nothing in the state, so it works while its
// allocations are made to fail.
void report_error(lua_State* L);

// Makes the host state, opens the module on it, runs the script and its frames, and closes the
// module and the state; returns the exit status, kExitUsage only when there is no state.
int run_server(const Options& options, const LinkedModule& module, const ServerWatch& watch,
               int argc, char** argv);

}  // namespace drz
