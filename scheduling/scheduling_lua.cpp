#include "scheduling/scheduling_lua.h"

#include "common/lua_args_lua.h"
#include "common/tool_hooks.h"
#include "scheduling/affinity.h"
#include "scheduling/sim_time.h"
#include "scheduling/tick_interval.h"

namespace drz {

int sched_set_fps_simulation(lua_State* L) {
  set_tick_interval(check_int32(L, 1));  // sign-extended; negative pauses are not refused
  return 0;
}

// A single's steps exceed a millisecond from 2^14 seconds on (2^-9 s there): a time that
// large, os.time() say, reaches the trains in steps they see as time standing still.
constexpr float kFinestTimeLimit = 16384.0f;

int sched_update_think(lua_State* L) {
  const lua_Number time = luaL_checknumber(L, 1);
  const float single = to_single(time);
  set_simulation_time(single);
  if (!(single > -kFinestTimeLimit && single < kFinestTimeLimit)) {  // NaN too
    const ToolHooks* hooks = tool_hooks();
    if (hooks != nullptr && hooks->coarse_time != nullptr) hooks->coarse_time(L, time);
  }
  return 0;
}

int sched_set_affinity_mask(lua_State* L) {
  (void)set_affinity_mask(check_uint32(L, 1));  // a refused mask changes nothing, silently
  return 0;
}

namespace {

// The plain calls, whose arguments are then known to be good, and the tools told of each. Only a
// table or state made while the tools' hooks are set has these, so that the shipped module's
// calls test nothing more.
int sched_set_fps_simulation_watched(lua_State* L) {
  sched_set_fps_simulation(L);
  const ToolHooks* hooks = tool_hooks();
  if (hooks != nullptr && hooks->interval_set != nullptr)
    hooks->interval_set(L, lua_tonumber(L, 1));
  return 0;
}

int sched_update_think_watched(lua_State* L) {
  sched_update_think(L);
  const ToolHooks* hooks = tool_hooks();
  if (hooks != nullptr && hooks->time_published != nullptr) {
    hooks->time_published(L, lua_tonumber(L, 1));
  }
  return 0;
}

}  // namespace

int sched_set_affinity_mask_watched(lua_State* L) {
  const uint32_t mask = check_uint32(L, 1);
  const bool applied = set_affinity_mask(mask);
  const ToolHooks* hooks = tool_hooks();
  if (hooks != nullptr && hooks->affinity_set != nullptr) hooks->affinity_set(L, mask, applied);
  return 0;
}

void put_watched_scheduling(lua_State* L, const ToolHooks& hooks) {
  if (hooks.interval_set != nullptr) {
    lua_pushcfunction(L, sched_set_fps_simulation_watched);
    lua_setfield(L, -2, "SetFPSSimulation");
  }
  if (hooks.affinity_set != nullptr) {
    lua_pushcfunction(L, sched_set_affinity_mask_watched);
    lua_setfield(L, -2, "SetAffinityMask");
  }
  if (hooks.time_published != nullptr) {
    lua_pushcfunction(L, sched_update_think_watched);
    lua_setfield(L, -2, "UpdateThink");
  }
}

}  // namespace drz
