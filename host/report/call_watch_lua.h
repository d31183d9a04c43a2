// The hooks of the tools' table (common/tool_hooks.h) that tell of a call that does nothing, or
// not what was meant, shared by the checker and the development mode: SetFPSSimulation given a
// fraction or less than nothing, SetAffinityMask given a mask that selects no CPU the thread may
// use or that lets it past the CPUs the program started with, and a train's SendMessage given an
// id. Each ends in a warning at the nearest Lua caller, through the tool's place warning.
#pragma once

#include <cstdint>

struct lua_State;

namespace drz {

// No memory for a text: no warning. The affinity's hook compares with the CPUs that
// remember_start_cpus (cpu_sets.h) read.
void warn_of_interval(lua_State* L, double milliseconds);
void warn_of_affinity(lua_State* L, uint32_t mask, bool applied);
void warn_of_send_with_id(lua_State* L);

}  // namespace drz
