// The stand-in host's frame loop: the script's Frame(n, now) once per frame, on absolute
// deadlines, until it returns false, the duration ends or SIGINT or SIGTERM arrives.
#pragma once

#include "host/server/options.h"

struct lua_State;

namespace drz {

// Whether the script left a global function Frame.
bool has_frame_function(lua_State* L);

// Calls Frame on absolute deadlines until it returns false, the duration ends or a stop signal
// arrives, and `after_frame`, unless null, after each. Returns the exit status.
int run_frames(lua_State* L, const Options& options, void (*after_frame)());

}  // namespace drz
