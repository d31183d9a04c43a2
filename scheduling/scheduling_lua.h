// Lua functions of the scheduling controls.
#pragma once

struct lua_State;

namespace drz {

struct ToolHooks;  // common/tool_hooks.h

int sched_set_fps_simulation(lua_State* L);  // SetFPSSimulation(milliseconds), host only
int sched_update_think(lua_State* L);        // UpdateThink(time), host only
int sched_set_affinity_mask(lua_State* L);   // SetAffinityMask(mask), host and workers

// SetAffinityMask as the tools watch it: the same call, and the tools told of the mask and of
// whether the system took it. What a worker's state gets while the hook is set.
int sched_set_affinity_mask_watched(lua_State* L);

// Puts the watched variants of the three functions, at their names, into the table on top, for
// each of them whose hook is set: what the module's table gets while the tools' hooks are set.
void put_watched_scheduling(lua_State* L, const ToolHooks& hooks);

}  // namespace drz
