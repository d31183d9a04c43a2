// The message handler of the stand-in host's protected calls, shared by its script runner and
// its checker.
#pragma once

struct lua_State;

namespace drz {

// Pushes a message handler that turns the error into text followed by a traceback, made with the
// debug.traceback the state has now, before any script could replace it.
void push_traceback_handler(lua_State* L);

}  // namespace drz
