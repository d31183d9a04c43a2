// Lua functions of the scheduling controls.
#pragma once

struct lua_State;

namespace drz {

int sched_set_fps_simulation(lua_State* L);  // SetFPSSimulation(milliseconds), host only
int sched_update_think(lua_State* L);        // UpdateThink(time), host only
int sched_set_affinity_mask(lua_State* L);   // SetAffinityMask(mask), host and workers

}  // namespace drz
